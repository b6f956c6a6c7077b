"""Where the package finds the library: each case in a fresh interpreter."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import LIBRARY, PYTHON_DIR

PROBE = """
import json, sys
sys.path.insert(0, sys.argv[1])
import tolvex
try:
    print(json.dumps({"loaded": tolvex.library_path(), "text": tolvex.library_version_text(),
                      "masked": tolvex.iso.mask_pan("12345"), "card": tolvex._lib.card()._name}))
except tolvex.LibraryNotFound as e:
    print(json.dumps({"error": str(e), "looked": e.looked}))
"""


def probe(parent: Path, library_env=None, ld_path=None) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in ("TOLVEX_LIBRARY", "LD_LIBRARY_PATH")}
    if library_env is not None:
        env["TOLVEX_LIBRARY"] = str(library_env)
    if ld_path is not None:
        env["LD_LIBRARY_PATH"] = str(ld_path)
    out = subprocess.run([sys.executable, "-c", PROBE, str(parent)], env=env, check=True,
                         capture_output=True, text=True, timeout=60).stdout
    return json.loads(out)


@pytest.fixture
def package(tmp_path: Path) -> Path:
    """A copy of the package, alone in a folder; returns the folder."""
    shutil.copytree(PYTHON_DIR / "tolvex", tmp_path / "tolvex",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so"))
    return tmp_path


@pytest.mark.parametrize("beside, tree, env, ld_path, loaded", [
    (False, False, "good", None, "env"),
    (True, True, "good", None, "env"),       # the variable wins over the copy beside
    (True, True, None, "build", "beside"),   # beside wins over the install tree
    (False, True, None, "build", "tree"),    # the install tree wins over the search path
    (False, False, None, "build", "system"),  # the system search path
])
def test_where_the_library_is_found(package, tmp_path, beside, tree, env, ld_path, loaded):
    here = package / "tolvex" / "libtolvex.so"
    if beside:
        shutil.copy(LIBRARY, here)
        shutil.copy(LIBRARY.parent / "libtolvex_card.so", here.parent)
    # An install tree: PREFIX/lib/libtolvex.so.2, the package under
    # PREFIX/lib/python3/dist-packages, installed-libdir the way between.
    tree_library = tmp_path / "prefix" / "lib" / "libtolvex.so.2"
    if tree:
        tree_library.parent.mkdir(parents=True)
        shutil.copy(LIBRARY, tree_library)
        shutil.copy(LIBRARY.parent / "libtolvex_card.so", tree_library.parent / "libtolvex_card.so.2")
        (package / "tolvex" / "installed-libdir").write_text(
            os.path.relpath(tree_library.parent, package / "tolvex") + "\n")
    r = probe(package, LIBRARY if env else None, LIBRARY.parent if ld_path else None)
    assert r.get("text") == "Tolvex v2.0", r
    # The card library comes from beside the driver, by the driver's name.
    assert r["masked"] == "*2345"
    assert r["card"] == r["loaded"].replace("libtolvex", "libtolvex_card")
    # The system search finds the runtime name when the build has one.
    system = "libtolvex.so.2" if (LIBRARY.parent / "libtolvex.so.2").exists() else "libtolvex.so"
    assert r["loaded"] == {"env": str(LIBRARY), "beside": str(here), "tree": str(tree_library),
                           "system": system}[loaded]


def test_not_found_names_every_place_looked(package):
    r = probe(package)
    beside = str(package / "tolvex" / "libtolvex.so")
    assert r["looked"] == [beside, "the system search path"]
    assert beside in r["error"] and "libtolvex.so" in r["error"]
    assert "TOLVEX_LIBRARY" in r["error"]


@pytest.mark.parametrize("name, words", [
    ("/nonexistent/libtolvex.so", "cannot load the Tolvex library named by TOLVEX_LIBRARY: "
                                  "/nonexistent/libtolvex.so"),
    ("libm.so.6", "libm.so.6 is not a Tolvex library: it has no MSR_GetDLL_Ver"),
])
def test_a_named_library_that_will_not_do(package, name, words):
    r = probe(package, name)
    assert r["error"].startswith(words) and r["looked"] == [name]
