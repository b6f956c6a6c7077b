"""ISO fields of a track's text, as the card library (libtolvex_card) parses them.

Layouts (the ``layout`` names of the tool's ``--iso`` output):

- ``track1-b``: ``%B`` PAN ``^`` NAME ``^`` YYMM SSS discretionary ``?``
- ``track2``: ``;`` PAN ``=`` YYMM SSS discretionary ``?`` (also on track 3
  when it has that shape)
- ``track3``: ``;`` 2-digit format code, PAN ``=`` discretionary ``?``

A field separator in place of the expiry or the service code means the field
is not there: it is then None. The account number (PAN) is 1 to 19 digits.
"""

from __future__ import annotations

import ctypes
from dataclasses import dataclass, field
from typing import Any, Dict, Optional

from . import _lib


def _text(s: str) -> bytes:
    return s.encode("latin-1")


def _is_track_text(s: str) -> bool:
    """Whether ``s`` has only characters a track can hold (8-bit): others are in no layout."""
    return all(0 < ord(c) < 256 for c in s)


def _layout_found(r: int, track: int, text: str) -> bool:
    """Whether a fields call of the card library (tolvex_card_iso_fields,
    tolvex_card_aamva_fields) found the track's layout in ``text``;
    ValueError for the arguments it refused."""
    if r < 0:
        raise ValueError(f"track {track!r}, {len(text)} characters: tracks are 1 to 3, "
                         "texts at most 255 characters")
    return r != 0


def _masked(fn: Any, *args: Any) -> str:
    """A masking call's result: the same length as its input."""
    out = ctypes.create_string_buffer(_lib.CARD_TEXT_SIZE)
    if fn(*args, out, len(out)) != _lib.CARD_OK:
        raise ValueError(f"{args[-1]!r} is longer than a track's 255 characters")
    return out.value.decode("latin-1")


def luhn_ok(digits: str) -> bool:
    """The Luhn check of an account number."""
    return bool(_lib.card().tolvex_card_luhn_ok(_text(digits)) == 1)


def mask_pan(pan: str) -> str:
    """The account number masked: the first 6 and last 4 digits stay when it
    has more than 10, only the last 4 when it has 5 to 10, none when shorter."""
    return _masked(_lib.card().tolvex_card_mask_pan, _text(pan))


@dataclass(frozen=True)
class IsoFields:
    """The ISO fields of one track.

    ``pan`` is the full account number; ``pan_masked`` keeps its first 6
    and last 4 digits. The printed form (repr) shows only the masked number.
    ``lrc_ok`` is None unless the track came from a raw read, where it tells
    whether the LRC character checked out.
    """

    layout: str
    pan: str = field(repr=False)
    name: Optional[str] = None
    expiry: Optional[str] = None
    service_code: Optional[str] = None
    discretionary: str = ""
    format_code: Optional[str] = None
    lrc_ok: Optional[bool] = None
    pan_masked: str = field(init=False)
    pan_length: int = field(init=False)
    luhn_ok: bool = field(init=False)

    def __post_init__(self) -> None:
        object.__setattr__(self, "pan_masked", mask_pan(self.pan))
        object.__setattr__(self, "pan_length", len(self.pan))
        object.__setattr__(self, "luhn_ok", luhn_ok(self.pan))

    def to_dict(self, show_pan: bool = False) -> Dict[str, Any]:
        """The fields as the tool's ``--iso`` JSON shows them (PAN masked unless show_pan)."""
        d: Dict[str, Any] = {
            "layout": self.layout,
            "pan": self.pan if show_pan else self.pan_masked,
            "pan_length": self.pan_length,
        }
        if self.layout == "track3":
            d["format_code"] = self.format_code
        else:
            if self.layout == "track1-b":
                d["name"] = self.name
            d["expiry"] = self.expiry
            d["service_code"] = self.service_code
        d["discretionary"] = self.discretionary
        d["luhn_ok"] = self.luhn_ok
        d["lrc_ok"] = self.lrc_ok
        return d


def parse(text: str, track: int, lrc_ok: Optional[bool] = None) -> Optional[IsoFields]:
    """The ISO fields of ``text`` read from track 1, 2 or 3; None when the
    text is not in a known layout for that track."""
    if not _is_track_text(text):
        return None
    f = _lib.CardIso()
    lrc = -1 if lrc_ok is None else int(bool(lrc_ok))
    r = _lib.card().tolvex_card_iso_fields(track, _text(text), lrc, _lib.CARD_SHOW_PAN,
                                           ctypes.byref(f))
    if not _layout_found(r, track, text):
        return None

    def opt(has: int, value: bytes) -> Optional[str]:
        return value.decode("latin-1") if has else None

    return IsoFields(f.layout.decode(), f.pan.decode(), name=opt(f.has_name, f.name),
                     expiry=opt(f.has_expiry, f.expiry),
                     service_code=opt(f.has_service_code, f.service_code),
                     discretionary=f.discretionary.decode("latin-1"),
                     format_code=opt(f.has_format_code, f.format_code), lrc_ok=lrc_ok)


def masked_text(text: str, track: int) -> str:
    """The track's text with its account number masked when the track is in
    one of the layouts, else the text as it is."""
    if not _is_track_text(text):
        return text
    return _masked(lambda t, out, n: _lib.card().tolvex_card_masked_text(track, t, out, n),
                   _text(text))
