"""Fixtures: the library of a Linux build tree and the device emulator on a
pseudo-terminal, driven through its control terminal.

The build tree is TOLVEX_BUILD_DIR, else build/linux at the top of the
source tree; the library loaded is its lib/libtolvex.so unless
TOLVEX_LIBRARY names another.
"""

from __future__ import annotations

import json
import os
import select
import subprocess
import sys
import time
import tty
from pathlib import Path
from typing import Iterator, List, Optional

import pytest

PYTHON_DIR = Path(__file__).resolve().parent.parent
ROOT = PYTHON_DIR.parent
BUILD = Path(os.environ.get("TOLVEX_BUILD_DIR", ROOT / "build" / "linux"))
LIBRARY = Path(os.environ.get("TOLVEX_LIBRARY", BUILD / "lib" / "libtolvex.so"))
EMULATOR = BUILD / "bin" / "tolvex-emu"
#: The tables of cases every front-end's tests share (tests/data).
SHARED_DATA = ROOT / "tests" / "data"
os.environ["TOLVEX_LIBRARY"] = str(LIBRARY)
sys.path.insert(0, str(PYTHON_DIR))

import tolvex  # noqa: E402

SAMPLE = (
    "%B4000001234567899^SAMPLE/CARD^2912101?",
    ";4000001234567899=2912101?",
    ";011234567890123456789=1234?",
)


def shared_table(name: str) -> dict:
    """One of the shared tables of cases, e.g. "iso_cases.json"."""
    return json.loads((SHARED_DATA / name).read_text(encoding="utf-8"))


def card_json(tracks, **top) -> str:
    """A card image document with the given track texts (None: blank)."""
    doc = {"format": 1, **top,
           "tracks": [None if t is None else t if isinstance(t, dict) else {"text": t}
                      for t in tracks]}
    return json.dumps(doc)


class Emulator:
    """tolvex-emu with a control terminal; `data` is the port to open."""

    def __init__(self, work: Path, card: str, extra: List[str]) -> None:
        if not EMULATOR.exists():
            pytest.fail(f"{EMULATOR} is missing: build the linux preset first")
        image = work / "card.json"
        image.write_text(card)
        self.work = work
        self.proc = subprocess.Popen(
            [str(EMULATOR), "--card", str(image), "--control", str(work / "control"),
             "--link", str(work / "data"), *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        # Its two terminals' paths, one a line; given up on after 5 s.
        out = b""
        deadline = time.monotonic() + 5
        while out.count(b"\n") < 2 and time.monotonic() < deadline:
            if select.select([self.proc.stdout], [], [], 0.1)[0]:
                chunk = self.proc.stdout.read(256)
                if not chunk:
                    break
                out += chunk
        lines = out.decode().split()
        if len(lines) < 2:
            self.proc.kill()
            self.proc.wait(5)
            pytest.fail("tolvex-emu did not start: " + self.proc.stderr.read().decode())
        data, control = lines[0], lines[1]
        # The terminal itself: the library takes serial names of up to 27 characters.
        self.data = data
        self._control = os.open(control, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self._control)

    def control(self, line: str) -> None:
        """Sends one control request; fails the test unless the answer is "ok"."""
        os.write(self._control, line.encode() + b"\n")
        answer = b""
        deadline = time.monotonic() + 5
        while not answer.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([self._control], [], [], 0.1)[0]:
                answer += os.read(self._control, 256)
        answer_text = answer.decode().strip()
        assert answer_text == "ok", f"emulator refused {line!r}: {answer_text}"

    def load(self, tracks, **top) -> None:
        """Puts a card with these track texts into the emulator."""
        path = self.work / "next-card.json"
        path.write_text(card_json(tracks, **top))
        self.control(f"card {path}")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        if self._control >= 0:
            os.close(self._control)
            self._control = -1


@pytest.fixture
def start_emulator(tmp_path: Path) -> Iterator:
    """start_emulator(card_tracks=SAMPLE, card_present=True, *extra): a running emulator."""
    started: List[Emulator] = []

    def start(tracks=SAMPLE, card_present: bool = True, *extra: str,
              work: Optional[Path] = None) -> Emulator:
        w = work or tmp_path / f"emu{len(started)}"
        w.mkdir(exist_ok=True)
        e = Emulator(w, card_json(tracks), (["--card-present"] if card_present else []) + list(extra))
        started.append(e)
        return e

    yield start
    for e in started:
        e.stop()


@pytest.fixture
def emu(start_emulator) -> Emulator:
    """The emulator holding the sample card, card operations completing at once."""
    return start_emulator()


@pytest.fixture
def dev(emu: Emulator) -> Iterator[tolvex.Device]:
    """An open link to `emu`."""
    d = tolvex.open(emu.data)
    yield d
    d.close()


@pytest.fixture(autouse=True)
def no_link_left_open() -> Iterator[None]:
    """Every test ends with the Devices it opened closed."""
    yield
    left = [d for d in list(tolvex.device._devices) if not d.closed]
    for d in left:
        d.close()
    if left:
        pytest.fail(f"a test left {left!r} open")
