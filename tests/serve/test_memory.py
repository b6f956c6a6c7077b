"""Card data that does not linger in `tolvex serve`: once a read, a raw read,
a card image backup ("dump") and a verified write have been answered, a search of the server's whole
memory from outside (/proc/PID/maps and /proc/PID/mem) finds no copy of the
account number or of a track's text within a second. The server is not
dumpable, so only root (CAP_SYS_PTRACE) may read its memory; and that it is
not dumpable, with no core size, is checked here too."""

import http.client
import json
import os
import tempfile
import time

import pytest

import serve_rig

# A card of this test's own: the sample card's number is in the program's
# help examples, and so in its memory from the start.
PAN = "4929381726450061"
TRACKS = [f"%B{PAN}^PRIVATE/TESTER^2812101000000123456789?", f";{PAN}=28121010000012345678?",
          ";0192837465019283746501=92837465=018273645=7?"]


@pytest.fixture(scope="module")
def rig():
    work = tempfile.mkdtemp(prefix="tolvex-serve-memory-")
    card = os.path.join(work, "card.json")
    with open(card, "w") as f:
        json.dump({"format": 1, "tracks": [{"text": t} for t in TRACKS]}, f)
    emu = serve_rig.Emulator(work, card=card)
    server = serve_rig.Server(work, emu.data_tty)
    yield emu, server
    server.stop()
    emu.stop()


# What the page writes (and verifies) afterwards: a second card.
PAN_B = "5392710566841275"
TRACKS_B = [f"%B{PAN_B}^WIPED/CHECKER^2906201000000987654321?", f";{PAN_B}=29062010000098765432?",
            ";0284619375028461937502=84619375=029384756=1?"]


def card_texts():
    return [p.encode() for p in [PAN, PAN_B, *TRACKS, *TRACKS_B]]


def copies_in(pid, needles):
    """Where the needles are in the process's readable memory."""
    found = []
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if not fields[1].startswith("r") or "[vvar" in line or "[vsyscall]" in line:
                continue
            # A sanitizer's shadow and reservations are terabytes of
            # untouched pages; the program's heaps and stacks are far smaller.
            if end - start > 4 << 30:
                continue
            try:
                mem.seek(start)
                data = mem.read(end - start)
            except (OSError, OverflowError, ValueError, MemoryError):
                continue
            for n in needles:
                at = data.find(n)
                while at >= 0:
                    found.append(f"{n[:6].decode()}... at {start + at:#x} in {line.strip()}")
                    at = data.find(n, at + 1)
    return found


def test_the_server_cannot_dump_core(rig):
    _, s = rig
    with open(f"/proc/{s.proc.pid}/limits") as f:
        core = next(line for line in f if line.startswith("Max core file size"))
    assert core.split()[4:6] == ["0", "0"], core


# AddressSanitizer's fake stacks (detect_stack_use_after_return) keep each
# returned frame in memory of the sanitizer's own, where no wipe of the real
# stack reaches: the search means something only without them.
@pytest.mark.skipif("detect_stack_use_after_return=1" in os.environ.get("ASAN_OPTIONS", ""),
                    reason="AddressSanitizer's fake stacks keep dead frames out of the wipe's reach")
@pytest.mark.skipif(os.geteuid() != 0, reason="reading a non-dumpable process's memory needs root")
def test_no_card_data_left_after_a_read_and_a_backup(rig):
    emu, s = rig
    needles = card_texts()
    emu.control("card-present on")
    try:
        for action, body in [("read", "{}"), ("read", json.dumps({"raw": True})), ("dump", "{}")]:
            status, _, data = s.action(action, body)
            assert status == 200 and json.loads(data)["ok"], data
        # The write on a connection the page keeps open, as a browser does.
        kept = http.client.HTTPConnection(s.host, s.port, timeout=60)
        kept.request("POST", "/api/write", json.dumps({"tracks": TRACKS_B, "verify": True}),
                     {"X-Tolvex-Token": s.token, "Origin": s.origin,
                      "Content-Type": "application/json", "Connection": "keep-alive"})
        answer = kept.getresponse()
        data = answer.read()
        assert answer.status == 200 and json.loads(data)["ok"], data
    finally:
        emu.control("card-present off")
    deadline = time.monotonic() + 1.0
    while True:
        found = copies_in(s.proc.pid, needles)
        if not found or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    kept.close()
    assert not found, "card data in the server's memory:\n" + "\n".join(found)
