"""Tracks in any format, as the card library (libtolvex_card) finds them.

``detect(raw)`` tries every width (4 to 7 bits per character), parity (odd,
even, none) and direction (a card swiped backwards gives its bits reversed)
on a raw track's bits and gives the readings best first, each scored by its
evidence in bits; a reading of ``THRESHOLD`` or more is the track's format
(``found``). The hexadecimal dump is always last. docs/track-formats.md has
the scoring.

``licence_fields(text, track)`` gives the fields of a US or Canadian
driver's licence track (the AAMVA layouts), the licence number, date of
birth and track 3's ID number masked unless ``show_private``.
"""

from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import Dict, List, Optional

from . import _lib
from .codec import TrackFormat
from .iso import _is_track_text, _layout_found, _text

THRESHOLD = _lib.CARD_DETECT_THRESHOLD

_PARITY = {0: "none", 1: "odd", 2: "even"}


@dataclass(frozen=True)
class Reading:
    """One reading of a raw track: its width (8: the hexadecimal dump),
    parity and sentinels, the direction, the bits before its start sentinel,
    its score, whether it is the track's format, the LRC and parity checks,
    its words ("5-bit, odd parity, swiped backwards, LRC ok") and its text."""

    width: int
    parity: str
    start_sentinel: int
    end_sentinel: int
    backward: bool
    start_bit: int
    score: int
    found: bool
    lrc_ok: bool
    parity_errors: int
    description: str
    text: str

    @property
    def format(self) -> Optional[TrackFormat]:
        """The reading's format as the codec takes it; None for the dump."""
        try:
            return TrackFormat(self.width, self.parity, self.start_sentinel, self.end_sentinel)
        except ValueError:
            return None


def _raw_buffer(raw: bytes) -> "ctypes.Array[ctypes.c_ubyte]":
    if len(raw) > _lib.CARD_RAW_MAX:
        raise ValueError(f"{len(raw)} bytes: a raw track holds at most {_lib.CARD_RAW_MAX}")
    return (ctypes.c_ubyte * max(1, len(raw)))(*raw)


def detect(raw: bytes) -> List[Reading]:
    """The readings of ``raw`` (read order, at most 255 bytes), best first;
    empty when every bit is zero."""
    buf = _raw_buffer(raw)
    readings = (_lib.CardReading * _lib.CARD_DETECT_MAX)()
    count = ctypes.c_int(0)
    r = _lib.card().tolvex_card_detect(buf, len(raw), readings, _lib.CARD_DETECT_MAX,
                                       ctypes.byref(count))
    if r != _lib.CARD_OK:
        raise ValueError(f"tolvex_card_detect: {r}")
    out = []
    for c in readings[:count.value]:
        f = c.format
        out.append(Reading(
            width=f.width, parity=_PARITY.get(f.parity, "none"), start_sentinel=f.start_sentinel,
            end_sentinel=f.end_sentinel, backward=c.direction == _lib.CARD_BACKWARD, start_bit=c.start_bit, score=c.score,
            found=bool(c.found), lrc_ok=bool(c.passed & 0x08), parity_errors=c.parity_errors,
            description=c.description.decode(), text=c.text[:c.text_length].decode("latin-1")))
    return out


def found(raw: bytes) -> Optional[Reading]:
    """The track's format found from its bits, or None."""
    readings = detect(raw)
    return readings[0] if readings and readings[0].found else None


def licence_fields(text: str, track: int, show_private: bool = False) -> Optional[Dict[str, str]]:
    """A driver's licence track's fields by name ("layout" first), or None
    when the text is not in the AAMVA layout of that track."""
    if not _is_track_text(text):
        return None
    f = _lib.CardAamva()
    r = _lib.card().tolvex_card_aamva_fields(track, _text(text),
                                             _lib.CARD_SHOW_PRIVATE if show_private else 0,
                                             ctypes.byref(f))
    if not _layout_found(r, track, text):
        return None
    out = {"layout": f.layout.decode()}
    for field in f.fields[:f.count]:
        out[field.name.decode()] = field.value.decode("latin-1")
    return out
