import os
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
    port_name = os.environ.get("TOLVEX_SERVE_PORT_NAME") or emu.data_tty
    server = serve_rig.Server(work, port_name)
    yield emu, server
    server.stop()
    emu.stop()
