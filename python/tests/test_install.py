"""The package installs offline with pip, into a virtual environment made from
this interpreter (its setuptools and wheel come from the system)."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import venv
from pathlib import Path

from conftest import LIBRARY, PYTHON_DIR


def test_pip_installs_the_package_offline(tmp_path: Path):
    source = tmp_path / "src"
    shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns(
        "__pycache__", "*.egg-info", "build", "tests", "*.so"))
    env_dir = tmp_path / "venv"
    venv.EnvBuilder(system_site_packages=True, with_pip=False).create(env_dir)
    python = env_dir / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", TOLVEX_LIBRARY=str(LIBRARY))
    # The venv has no pip of its own: the system's pip installs into it.
    subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "-q",
                    str(source)], check=True, env=env, cwd=tmp_path, timeout=300)
    out = subprocess.run(
        [str(python), "-c", "import tolvex; print(tolvex.__file__); "
         "print(tolvex.decode_track(tolvex.encode_track(';1234?')))"],
        check=True, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60).stdout
    where, decoded = out.split()
    assert Path(where).is_relative_to(env_dir) and Path(where).parent.joinpath("py.typed").exists()
    assert decoded == ";1234?"
