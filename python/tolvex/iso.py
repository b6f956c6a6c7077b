"""ISO fields of a track's text, parsed as the tolvex tool parses them.

Layouts (the ``layout`` names of the tool's ``--iso`` output):

- ``track1-b``: ``%B`` PAN ``^`` NAME ``^`` YYMM SSS discretionary ``?``
- ``track2``: ``;`` PAN ``=`` YYMM SSS discretionary ``?`` (also on track 3
  when it has that shape)
- ``track3``: ``;`` 2-digit format code, PAN ``=`` discretionary ``?``

A field separator in place of the expiry or the service code means the field
is not there: it is then None.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Any, Dict, Optional

_TRACK1_B = re.compile(r"%B(\d{1,19})\^([^^?]{0,26})\^(\^|\d{4})(\^|\d{3})?([^?]*)\?\Z")
_TRACK2 = re.compile(r";(\d{1,19})=(=|\d{4})(=|\d{3})?([^?]*)\?\Z")
_TRACK3 = re.compile(r";(\d{2})(\d{1,19})=([^?]*)\?\Z")


def luhn_ok(digits: str) -> bool:
    """The Luhn check of an account number."""
    total = 0
    for i, c in enumerate(reversed(digits)):
        d = int(c)
        if i % 2 == 1:
            d = d * 2 - 9 if d > 4 else d * 2
        total += d
    return total % 10 == 0


def mask_pan(pan: str) -> str:
    """The account number with all but its first 6 and last 4 digits as "*".

    Numbers of 10 digits or fewer keep only their last 4 digits.
    """
    if len(pan) > 10:
        return pan[:6] + "*" * (len(pan) - 10) + pan[-4:]
    if len(pan) > 4:
        return "*" * (len(pan) - 4) + pan[-4:]
    return "*" * len(pan)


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
    if track == 1:
        m = _TRACK1_B.match(text)
        if m:
            pan, name, expiry, service, disc = m.groups()
            return IsoFields("track1-b", pan, name=name,
                             expiry=None if expiry == "^" else expiry,
                             service_code=None if service in (None, "^") else service,
                             discretionary=disc, lrc_ok=lrc_ok)
        return None
    if track in (2, 3):
        m = _TRACK2.match(text)
        if m:
            pan, expiry, service, disc = m.groups()
            return IsoFields("track2", pan, expiry=None if expiry == "=" else expiry,
                             service_code=None if service in (None, "=") else service,
                             discretionary=disc, lrc_ok=lrc_ok)
    if track == 3:
        m = _TRACK3.match(text)
        if m:
            code, pan, disc = m.groups()
            return IsoFields("track3", pan, format_code=code, discretionary=disc, lrc_ok=lrc_ok)
    return None
