"""ISO fields of a track's text, parsed as the tolvex tool parses them.

Layouts (the ``layout`` names of the tool's ``--iso`` output):

- ``track1-b``: ``%B`` PAN ``^`` NAME ``^`` YYMM SSS discretionary ``?``
- ``track2``: ``;`` PAN ``=`` YYMM SSS discretionary ``?`` (also on track 3
  when it has that shape)
- ``track3``: ``;`` 2-digit format code, PAN ``=`` discretionary ``?``

A field separator in place of the expiry or the service code means the field
is not there: it is then None. The account number (PAN) is 1 to 19 digits.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, Optional, Tuple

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
    """The account number masked: the first 6 and last 4 digits stay when it
    has more than 10, only the last 4 when it has 5 to 10, none when shorter."""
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


def _digits(s: str) -> bool:
    return s != "" and all("0" <= c <= "9" for c in s)


def _take_field(rest: str, n: int, separator: str) -> Optional[Tuple[Optional[str], str]]:
    """``n`` digits from the front of ``rest``, or the separator that stands
    for the field left out (None; the end of the text leaves out the fields
    that remain): (field, what follows), or None when neither."""
    if rest == "":
        return None, ""
    if rest.startswith(separator):
        return None, rest[1:]
    if len(rest) < n or not _digits(rest[:n]):
        return None
    return rest[:n], rest[n:]


def _take_pan(body: str, separator: str) -> Optional[Tuple[str, str]]:
    """The account number (1 to 19 digits) before ``separator``, and what follows it."""
    sep = body.find(separator)
    if sep <= 0 or sep > 19 or not _digits(body[:sep]):
        return None
    return body[:sep], body[sep + 1:]


def parse(text: str, track: int, lrc_ok: Optional[bool] = None) -> Optional[IsoFields]:
    """The ISO fields of ``text`` read from track 1, 2 or 3; None when the
    text is not in a known layout for that track."""
    if len(text) < 3 or not text.endswith("?"):
        return None
    if track == 1:
        if not text.startswith("%B"):
            return None
        taken = _take_pan(text[2:-1], "^")
        if taken is None:
            return None
        pan, body = taken
        sep = body.find("^")
        if sep < 0 or sep > 26:
            return None
        name, body = body[:sep], body[sep + 1:]
        expiry = _take_field(body, 4, "^")
        service = expiry and _take_field(expiry[1], 3, "^")
        if not service:
            return None
        return IsoFields("track1-b", pan, name=name, expiry=expiry[0] if expiry else None,
                         service_code=service[0], discretionary=service[1], lrc_ok=lrc_ok)
    if not text.startswith(";"):
        return None
    body = text[1:-1]
    taken = _take_pan(body, "=")
    expiry = taken and _take_field(taken[1], 4, "=")
    service = expiry and _take_field(expiry[1], 3, "=")
    if taken and expiry and service:
        return IsoFields("track2", taken[0], expiry=expiry[0], service_code=service[0],
                         discretionary=service[1], lrc_ok=lrc_ok)
    if track == 3 and len(body) > 2 and _digits(body[:2]):
        taken = _take_pan(body[2:], "=")
        if taken:
            return IsoFields("track3", taken[0], format_code=body[:2], discretionary=taken[1],
                             lrc_ok=lrc_ok)
    return None


def masked_text(text: str, track: int) -> str:
    """The track's text with its account number masked when the track is in
    one of the layouts, else the text as it is."""
    fields = parse(text, track)
    if fields is None:
        return text
    return text.replace(fields.pan, fields.pan_masked, 1)
