"""The package's modules import one another in one direction only.

A cycle works until someone imports the modules in another order, or moves
an import from a function to the top: then a name is missing at import
time. The graph is read from the sources (every import statement, those
inside functions too), so it holds for a module no test imports.
"""

from __future__ import annotations

import ast
from pathlib import Path
from typing import Dict, List, Optional, Set

import pytest
from conftest import PYTHON_DIR


def import_graph(folder: Path) -> Dict[str, Set[str]]:
    """module: the modules of the package in ``folder`` it imports."""
    package = folder.name
    modules = {package if p.name == "__init__.py" else f"{package}.{p.stem}": p
               for p in folder.glob("*.py")}
    graph: Dict[str, Set[str]] = {}
    for module, source in modules.items():
        edges: Set[str] = set()

        def named(name: str) -> None:
            # "from tolvex import x": the submodule x if there is one, else a
            # name of the package's __init__.
            edges.add(name if name in modules else name.rsplit(".", 1)[0])

        for node in ast.walk(ast.parse(source.read_text(), str(source))):
            if isinstance(node, ast.Import):
                for alias in node.names:
                    if alias.name.split(".")[0] == package:
                        edges.add(alias.name if alias.name in modules else package)
            elif isinstance(node, ast.ImportFrom):
                if node.level > 1:
                    continue  # above the package
                base = package if node.level == 1 else (node.module or "").split(".")[0]
                if base != package:
                    continue
                if node.level == 1 and node.module:
                    target = f"{package}.{node.module}"
                else:
                    target = node.module if node.module and node.module != package else package
                if target != package:
                    edges.add(target)
                for alias in node.names:
                    named(f"{target}.{alias.name}")
        edges.discard(module)
        graph[module] = edges
    return graph


def a_cycle(graph: Dict[str, Set[str]]) -> Optional[List[str]]:
    """One import cycle, as the modules along it (the first again at the end), or None."""
    done: Set[str] = set()

    def visit(module: str, path: List[str]) -> Optional[List[str]]:
        if module in path:
            return path[path.index(module):] + [module]
        if module in done:
            return None
        for target in sorted(graph.get(module, ())):
            found = visit(target, path + [module])
            if found:
                return found
        done.add(module)
        return None

    for module in sorted(graph):
        found = visit(module, [])
        if found:
            return found
    return None


def test_the_package_has_no_import_cycle():
    graph = import_graph(PYTHON_DIR / "tolvex")
    assert "tolvex.errors" in graph["tolvex._lib"]  # the graph sees the imports
    assert a_cycle(graph) is None, " -> ".join(a_cycle(graph) or [])


@pytest.mark.parametrize("errors, cycle", [
    # An import inside a function closes a cycle too.
    ("def words():\n    from . import loader\n", ["pkg.loader", "pkg.errors", "pkg.loader"]),
    ("import pkg.loader\n", ["pkg.loader", "pkg.errors", "pkg.loader"]),
    # A name of the package's __init__, which imports the loader.
    ("from pkg import load\n", ["pkg", "pkg.loader", "pkg.errors", "pkg"]),
    ("# from . import loader\nclass Missing(Exception):\n    pass\n", None),
])
def test_the_check_sees_a_cycle(tmp_path, errors, cycle):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("from .loader import load\n")
    (package / "loader.py").write_text("from .errors import Missing\n\ndef load():\n    pass\n")
    (package / "errors.py").write_text(errors)
    assert a_cycle(import_graph(package)) == cycle
