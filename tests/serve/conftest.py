import os
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_rig  # noqa: E402


@pytest.fixture(scope="module")
def rig():
    """The emulator with the sample card and `tolvex serve` against it."""
    work = tempfile.mkdtemp(prefix="tolvex-serve-")
    emu = serve_rig.Emulator(work)
    com = os.environ.get("TOLVEX_SERVE_COM")
    if com:
        server = serve_rig.Server(work, "COM" + com, env={"TOLVEX_COM_MAP": f"{com}={emu.data_tty}"})
    else:
        server = serve_rig.Server(work, emu.data_tty)
    yield emu, server
    server.stop()
    emu.stop()
    if com:
        # The prefix is shared with other tests: a COM port left mapped to a
        # terminal that is gone (or reused) would be probed by their listings.
        command = os.environ["TOLVEX_SERVE_COMMAND"].split()
        prefix = subprocess.check_output([command[0], "--prefix", command[1]], text=True).strip()
        link = os.path.join(prefix, "dosdevices", "com" + com)
        if os.path.islink(link):
            os.remove(link)
