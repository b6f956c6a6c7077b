"""`tolvex serve` takes the tool's common options as every subcommand does:
--port names the reader the page's actions use, and --timeout (seconds,
fractions allowed) bounds their swipe waits."""

import json
import tempfile
import time

from serve_rig import Emulator, Server


def test_port_and_a_fractional_timeout_apply_to_the_actions():
    work = tempfile.mkdtemp(prefix="tolvex-serve-settings-")
    emu = Emulator(work)
    server = Server(work, emu.data_tty, extra=["--timeout", "0.5"], port_option="--port")
    try:
        status, _, body = server.action("info")
        assert status == 200 and json.loads(body)["port"] == emu.data_tty, body
        emu.control("card-present off")
        started = time.monotonic()
        status, _, body = server.action("read")
        waited = time.monotonic() - started
        doc = json.loads(body)
        assert doc["ok"] is False and doc["error"]["kind"] == "timeout", doc
        assert doc["error"]["message"] == "no card swiped within 0.5 s", doc
        # Loosely bounded: half a second, not the 30 s default or no limit.
        assert waited < 10, waited
    finally:
        server.stop()
        emu.stop()
