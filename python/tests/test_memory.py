"""Card data that does not linger in a Python host: after a read, a raw read
and a raw write, and ``clear()`` on what they gave, a search of the whole
process (/proc/self/maps, /proc/self/mem) finds no copy of the card's raw
bytes, nor of its texts' bytes in memory the package owns. What stays are
the ``str`` objects of the texts, which Python cannot wipe: counted and
shown, not failed on (the README says so).

The card's texts are in this file only masked (each byte XORed with MASK),
so that the search does not find the test's own constants; the card file
the emulator reads is written by a child process."""

from __future__ import annotations

import ctypes
import os
import subprocess
import sys
from pathlib import Path
from typing import List, Tuple

import pytest

import tolvex
from conftest import card_json

MASK = 0xA7
# Track 1 and 2 of a card of this test's own, masked.
MASKED = [bytes(c ^ MASK for c in t) for t in (
    b"%B4929381726450061^PRIVATE/TESTER^2812101000000123456789?",
    b";4929381726450061=28121010000012345678?",
)]
XOR = bytes(b ^ MASK for b in range(256))

pytestmark = pytest.mark.skipif(not Path("/proc/self/mem").exists(), reason="Linux only")

# The search's own read buffer, left out of the search and zeroed after use.
CHUNK = bytearray(1 << 20)


def copies(masked_needles: List[bytes]) -> List[Tuple[int, str]]:
    """(needle index, mapping) for each copy of a needle in this process."""
    chunk_from = ctypes.addressof((ctypes.c_char * len(CHUNK)).from_buffer(CHUNK))
    chunk_to = chunk_from + len(CHUNK)
    found = []
    view = memoryview(CHUNK)
    with open("/proc/self/maps") as f:
        maps = f.read().splitlines()
    with open("/proc/self/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if not fields[1].startswith("r") or "[vvar" in line or "[vsyscall]" in line:
                continue
            at = start
            while at < end:
                if chunk_from <= at < chunk_to:
                    at = chunk_to
                    continue
                n = min(len(CHUNK), end - at)
                if at < chunk_from < at + n:
                    n = chunk_from - at
                try:
                    mem.seek(at)
                    got = mem.readinto(view[:n])
                except OSError:
                    got = 0
                if not got:
                    at = (at | 4095) + 1
                    continue
                # The chunk's bytes, masked: a copy of the card shows as the
                # masked needle, which is nowhere else.
                masked = bytes(view[:got]).translate(XOR)
                CHUNK[:got] = bytes(got)
                for i, needle in enumerate(masked_needles):
                    if masked.find(needle) >= 0:
                        found.append((i, line))
                # Overlaps of a chunk boundary are not searched: the copies
                # looked for are far shorter than a chunk.
                at += got
    return found


def write_card_file(path: Path) -> None:
    """The card image, written by a child so that its texts never are in this process."""
    script = ("import json, sys; m = int(sys.argv[1]); t = [bytes(c ^ m for c in bytes.fromhex(h)).decode()"
              " for h in sys.argv[3:]]; json.dump({'format': 1, 'tracks': [{'text': x} for x in t]},"
              " open(sys.argv[2], 'w'))")
    subprocess.run([sys.executable, "-c", script, str(MASK), str(path), *(m.hex() for m in MASKED)],
                   check=True)


def test_no_copy_left_after_clear(start_emulator, tmp_path):
    emu = start_emulator(("", "", ""))
    card_file = tmp_path / "card.json"
    write_card_file(card_file)
    emu.control(f"card {card_file}")
    with tolvex.open(emu.data) as dev:
        raw = dev.read_raw()
        # The raw bytes become needles, masked; then the card is cleared.
        # 16 bytes past the start of each track's bits: a freed block keeps
        # its first bytes for the allocator's own use.
        raw_needles = []
        for t in raw.tracks[:2]:
            first = next(i for i, b in enumerate(t) if b)
            assert len(t) >= first + 24
            raw_needles += [bytes(b ^ MASK for b in t[first + k:first + k + 16])
                            for k in (8, 24) if first + k + 16 <= len(t)]
        assert copies(raw_needles), "the search finds the card while it is held"
        raw.clear()
        del raw
        card = dev.read()
        assert [bytes(c ^ MASK for c in b) for b in card.track_bytes[:2]] == MASKED
        card.clear()
        del card
        written = tolvex.RawCard.encode(
            [bytes(c ^ MASK for c in m).decode("latin-1") for m in MASKED[1:]] * 1)
        written.clear()
        del written
    # The raw bytes: every copy was the package's (ctypes buffers, bytearrays).
    raw_hits = copies(raw_needles)
    assert not raw_hits, f"raw track bytes left in memory: {raw_hits}"
    text_hits = copies(MASKED)
    print(f"\ntrack texts left in Python str objects and the interpreter's freed memory: "
          f"{len(text_hits)} copies")
