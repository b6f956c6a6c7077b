"""The package installs offline with pip, into a virtual environment made from
this interpreter (its setuptools and wheel come from the system), and starts
with no environment variable: it carries the library it built."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import venv
from pathlib import Path

from conftest import PYTHON_DIR, SAMPLE


def test_pip_installs_a_package_that_carries_its_library(tmp_path: Path, emu):
    # The whole source tree, as a clone has it: the package builds the library
    # with the project's CMake.
    source = tmp_path / "src"
    shutil.copytree(PYTHON_DIR.parent, source, symlinks=True, ignore=shutil.ignore_patterns(
        ".git", "build", "build-*", "__pycache__", "*.egg-info", "node_modules"))
    env_dir = tmp_path / "venv"
    venv.EnvBuilder(system_site_packages=True, with_pip=False).create(env_dir)
    python = env_dir / "bin" / "python"
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("PIP_") and k not in ("TOLVEX_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    # The venv has no pip of its own: the system's pip installs into it.
    subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "-q",
                    str(source / "python")], check=True, env=env, cwd=tmp_path, timeout=600)
    out = subprocess.run(
        [str(python), "-c", "import sys, tolvex; print(tolvex.library_path()); "
         "d = tolvex.open(sys.argv[1]); print(d.read(timeout=5).tracks[1]); d.close()", emu.data],
        check=True, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60).stdout
    where, track2 = out.split()
    package = Path(where).parent
    assert package.is_relative_to(env_dir) and package.joinpath("py.typed").exists()
    assert Path(where).name == "libtolvex.so"
    assert track2 == SAMPLE[1]
