"""Builds the package with the Tolvex library inside it.

``pip install ./python`` (or any PEP 517 build of this folder) configures the
project one folder up with its own CMake, builds the libraries the package
loads (the target ``tolvex_python_libraries``) and copies them into the
package folder, where the loader looks right after ``TOLVEX_LIBRARY``. The
package then starts with no environment variable, as a wheel of a binding
that carries its C library does.

Needs what the project's build needs (cmake, a C++ compiler; on Debian the
groups "main" and "python" of scripts/debian-packages.txt). The build tree is
setuptools' temporary folder; ``TOLVEX_CMAKE_ARGS`` adds configure options.
"""

from __future__ import annotations

import os
import re
import shlex
import shutil
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
PROJECT = HERE.parent


class build_py_with_library(build_py):  # noqa: N801 (setuptools' naming)
    """build_py, then the library built by CMake into the package folder."""

    def run(self) -> None:
        super().run()
        if not (PROJECT / "CMakeLists.txt").exists():
            raise SystemExit(
                f"tolvex: the package is built from the Tolvex source tree; {PROJECT} has no "
                "CMakeLists.txt"
            )
        temp = Path(self.get_finalized_command("build").build_temp).resolve() / "tolvex-cmake"
        configure = ["cmake", "-S", str(PROJECT), "-B", str(temp), "-DCMAKE_BUILD_TYPE=Release",
                     "-DTOLVEX_TESTS=OFF"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("TOLVEX_CMAKE_ARGS", ""))
        if not (temp / "CMakeCache.txt").exists():
            self.spawn(configure)
        self.spawn(["cmake", "--build", str(temp), "--target", "tolvex_python_libraries",
                    "--parallel", str(os.cpu_count() or 2)])
        package = Path(self.build_lib) / "tolvex"
        manifest = temp / "python-package-libraries.txt"
        for line in manifest.read_text().splitlines():
            built = Path(line)
            # The loader looks for the plain name (libtolvex.so, tolvex.dll).
            name = re.sub(r"(\.so)(\.[0-9]+)*$", r"\1", built.name)
            shutil.copyfile(built, package / name)
            self.announce(f"tolvex: {built} -> {package / name}", level=2)


class BinaryDistribution(Distribution):
    """The package holds a native library: its wheel is for one platform."""

    def has_ext_modules(self) -> bool:
        return True


setup(cmdclass={"build_py": build_py_with_library}, distclass=BinaryDistribution)
