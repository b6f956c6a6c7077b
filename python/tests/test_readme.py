"""The example of python/README.md, run against the emulator, prints what the README shows."""

from __future__ import annotations

import os
import re
import subprocess
import sys

from conftest import LIBRARY, PYTHON_DIR


def test_the_readme_example(emu, tmp_path):
    section = (PYTHON_DIR / "README.md").read_text()
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    shown = re.search(r"```text\n(.*?)```", section, re.S).group(1)
    code = code.replace('tolvex.open("auto")', f"tolvex.open({emu.data!r})")
    env = dict(os.environ, TOLVEX_LIBRARY=str(LIBRARY), PYTHONPATH=str(PYTHON_DIR))
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, check=True,
                         capture_output=True, text=True, timeout=60).stdout
    assert out == shown
    assert '"format": 1' in (tmp_path / "card.json").read_text()
