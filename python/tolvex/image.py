"""Card images: a card's tracks as a JSON document (``"format": 1``).

The same documents that the ``tolvex`` tool's ``dump`` writes and
``restore`` reads, and that the device emulator loads (``docs/card-image.md``
describes the format). Raw bits are hexadecimal byte pairs in read order.
An image is refused whole, with the file, the line, the key and the reason:
``card.json:7: tracks[1].raw: "d4 4" is not hexadecimal byte pairs``.
"""

from __future__ import annotations

import json
import json.decoder
import re
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .cards import Card, RawCard
from .codec import (ISO, ISO1, ISO2, ISO_FORMATS, DecodeError, TrackFormat, decode_track,
                    encode_track, strip_sentinels)
from .errors import CardImageError

FORMAT_VERSION = 1
_TOP_KEYS = ("format", "description", "coercivity", "tracks")
_TRACK_KEYS = ("text", "raw", "format")
_FORMAT_KEYS = ("width", "parity", "start_sentinel", "end_sentinel")
_MAX_TRACK_CHARS = 121
_MAX_RAW_BYTES = 255


@dataclass(frozen=True)
class TrackImage:
    """One track of a card image.

    ``text``: start sentinel through end sentinel, or None; ``raw``: the bits
    in read order, or None; ``format``: the track's layout, None for the
    track's own ISO format. A track with neither text nor raw is blank.
    """

    text: Optional[str] = None
    raw: Optional[bytes] = None
    format: Optional[TrackFormat] = None

    @property
    def blank(self) -> bool:
        return self.text is None and self.raw is None


@dataclass(frozen=True)
class CardImage:
    """A card image: three TrackImage entries, the coercivity ("high", "low"
    or None for "leave the device's setting") and a free description."""

    tracks: Tuple[TrackImage, TrackImage, TrackImage] = (TrackImage(), TrackImage(), TrackImage())
    coercivity: Optional[str] = None
    description: Optional[str] = None

    def __post_init__(self) -> None:
        t = tuple(self.tracks)
        if len(t) > 3:
            raise ValueError(f"a card image has at most three tracks, not {len(t)}")
        object.__setattr__(self, "tracks", t + (TrackImage(),) * (3 - len(t)))
        if self.coercivity not in (None, "high", "low"):
            raise ValueError(f"coercivity {self.coercivity!r}: \"high\", \"low\" or None")

    # ---------------------------------------------------------- making ---
    @classmethod
    def from_card(cls, card: Optional[Card] = None, raw: Optional[RawCard] = None, *,
                  coercivity: Optional[str] = None,
                  description: Optional[str] = None) -> "CardImage":
        """An image of what was read: the texts of ``card`` and/or the bits of ``raw``."""
        tracks = []
        for i in range(3):
            text = card.tracks[i] if card is not None and card.tracks[i] else None
            bits = raw.tracks[i] if raw is not None and raw.tracks[i] else None
            tracks.append(TrackImage(text, bits))
        return cls((tracks[0], tracks[1], tracks[2]), coercivity, description)

    def _format(self, i: int) -> TrackFormat:
        return self.tracks[i].format or ISO[i]

    def to_card(self) -> Card:
        """The track texts: each track's text, else its raw bits decoded ("" when they do not)."""
        texts = []
        for i, t in enumerate(self.tracks):
            if t.text is not None:
                texts.append(t.text)
            elif t.raw is not None:
                try:
                    texts.append(decode_track(t.raw, self._format(i)))
                except DecodeError:
                    texts.append("")
            else:
                texts.append("")
        return Card(texts)

    def to_raw(self) -> RawCard:
        """The raw bits: each track's raw bytes, else its text encoded in its format."""
        return RawCard([t.raw if t.raw is not None else
                        encode_track(t.text, self._format(i)) if t.text else b""
                        for i, t in enumerate(self.tracks)])

    # --------------------------------------------------------- writing ---
    def dumps(self) -> str:
        """The image as JSON text, laid out as the tolvex tool writes it: one
        line per track, raw bytes as spaced lower-case hex pairs."""
        lines = ["{", '  "format": 1,']
        if self.description:
            lines.append(f'  "description": {json.dumps(self.description, ensure_ascii=False)},')
        if self.coercivity is not None:
            lines.append(f'  "coercivity": "{self.coercivity}",')
        lines.append('  "tracks": [')
        for i, t in enumerate(self.tracks):
            members = []
            if t.text is not None:
                members.append(f'"text": {json.dumps(t.text, ensure_ascii=False)}')
            if t.raw is not None:
                members.append(f'"raw": "{t.raw.hex(" ")}"')
            if t.format is not None:
                name = iso_name(t.format, i + 1)
                f = t.format
                members.append(f'"format": "{name}"' if name else
                               f'"format": {{"width": {f.width}, "parity": "{f.parity}", '
                               f'"start_sentinel": {f.start_sentinel}, '
                               f'"end_sentinel": {f.end_sentinel}}}')
            entry = "{" + ", ".join(members) + "}" if members else "null"
            lines.append(f"    {entry}" + ("," if i < 2 else ""))
        lines += ["  ]", "}"]
        return "\n".join(lines) + "\n"

    def save(self, path: str) -> None:
        """Writes the image to ``path`` (UTF-8)."""
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            f.write(self.dumps())

    # --------------------------------------------------------- reading ---
    @classmethod
    def load(cls, path: str) -> "CardImage":
        """Reads an image file; CardImageError says where it is refused."""
        with open(path, "rb") as f:
            data = f.read()
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as e:
            raise CardImageError(f"{path}: not UTF-8 text (at byte {e.start})") from None
        return cls.loads(text, name=str(path))

    @classmethod
    def loads(cls, text: str, name: str = "card image") -> "CardImage":
        """Reads an image from JSON text; ``name`` is the file named in refusals."""
        return _Reader(text, name).image()


# ------------------------------------------------------------- reader ---

def iso_name(fmt: TrackFormat, track: int) -> str:
    """"iso1", "iso2" or "iso3" when ``fmt`` is an ISO layout (tracks 2 and 3
    are alike: the track number picks the name), else ""."""
    if _same(fmt, ISO1):
        return "iso1"
    if _same(fmt, ISO2):
        return "iso3" if track == 3 else "iso2"
    return ""


def _same(a: TrackFormat, b: TrackFormat) -> bool:
    return (a.width, a.parity, a.start_sentinel, a.end_sentinel) == (
        b.width, b.parity, b.start_sentinel, b.end_sentinel)


def parse_hex(text: str) -> Optional[bytes]:
    """Hexadecimal byte pairs, either case, spaces allowed between pairs;
    None for anything else (an odd digit, a space inside a pair, other text)."""
    out = bytearray()
    high = -1
    for c in text:
        d = int(c, 16) if c in "0123456789abcdefABCDEF" else -1
        if d < 0:
            if c == " " and high < 0:
                continue
            return None
        if high < 0:
            high = d
        else:
            out.append(high * 16 + d)
            high = -1
    return None if high >= 0 else bytes(out)


def text_fits(fmt: TrackFormat, text: str) -> Optional[str]:
    """Why ``text`` cannot be written in ``fmt`` (sentinels optional at either
    end), or None when it can."""
    data = strip_sentinels(text, fmt)
    if len(data) + 2 > _MAX_TRACK_CHARS:
        return (f"{len(data) + 2} characters with the sentinels; a track holds at most "
                f"{_MAX_TRACK_CHARS}")
    for c in data:
        v = ord(c) - fmt.offset
        sentinel = v in (fmt.start_sentinel, fmt.end_sentinel)
        if v < 0 or v >= fmt.value_limit or sentinel:
            shown = f"'{c}' " if 0x20 <= ord(c) < 0x7F else ""
            return shown + f"(0x{ord(c):02X}) " + (
                "is a sentinel inside the data" if sentinel
                else "is not a character of the track's format")
    return None


class _Refusal(Exception):
    def __init__(self, path: str, what: str) -> None:
        super().__init__(what)
        self.path = path
        self.what = what


_NUMBER = re.compile(r"-?(?:0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)?")
_WS = re.compile(r"[ \t\n\r]*")
_MISSING = object()


def _type_word(v: Any) -> str:
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "a boolean"
    if isinstance(v, str):
        return "a string"
    if isinstance(v, list):
        return "an array"
    if isinstance(v, dict):
        return "an object"
    return "a number"


class _Reader:
    """JSON read with the line of every key and array item, so that a refusal
    names the line of the value it refuses."""

    def __init__(self, text: str, name: str) -> None:
        self.s = text
        self.name = name
        self.lines: Dict[str, int] = {}

    def line(self, pos: int) -> int:
        return self.s.count("\n", 0, pos) + 1

    def syntax(self, pos: int, what: str) -> CardImageError:
        return CardImageError(f"{self.name}:{self.line(pos)}: syntax error: {what}")

    def ws(self, pos: int) -> int:
        m = _WS.match(self.s, pos)
        return pos if m is None else m.end()

    def after_item(self, pos: int, close: str) -> Tuple[bool, int]:
        """After a member or item: (True, past ``close``) at the end, (False,
        past the comma) when another follows."""
        pos = self.ws(pos)
        if self.s.startswith(",", pos):
            return False, pos + 1
        if self.s.startswith(close, pos):
            return True, pos + 1
        raise self.syntax(pos, f"expected ',' or '{close}'")

    def value(self, pos: int, path: str, depth: int = 0) -> Tuple[Any, int]:
        s = self.s
        pos = self.ws(pos)
        if depth > 32:
            raise self.syntax(pos, "nested too deeply")
        if pos >= len(s):
            raise self.syntax(pos, "unexpected end of input")
        c = s[pos]
        if c == '"':
            try:
                text, end = json.decoder.scanstring(s, pos + 1)  # type: ignore[attr-defined]
                return text, end
            except json.JSONDecodeError as e:
                raise self.syntax(e.pos, e.msg.lower()) from None
        if c == "{":
            members: Dict[str, Any] = {}
            p = self.ws(pos + 1)
            if s.startswith("}", p):
                return members, p + 1
            while True:
                p = self.ws(p)
                if not s.startswith('"', p):
                    raise self.syntax(p, "expected a member name in quotes")
                key, after = self.value(p, path, depth + 1)
                member = f"{path}.{key}" if path else key
                if key in members:
                    raise CardImageError(f"{self.name}:{self.line(p)}: {member}: key given twice")
                self.lines[member] = self.line(p)
                p = self.ws(after)
                if not s.startswith(":", p):
                    raise self.syntax(p, "expected ':'")
                members[key], p = self.value(p + 1, member, depth + 1)
                done, p = self.after_item(p, "}")
                if done:
                    return members, p
        if c == "[":
            items: List[Any] = []
            p = self.ws(pos + 1)
            if s.startswith("]", p):
                return items, p + 1
            while True:
                p = self.ws(p)
                item = f"{path}[{len(items)}]"
                self.lines[item] = self.line(p)
                v, p = self.value(p, item, depth + 1)
                items.append(v)
                done, p = self.after_item(p, "]")
                if done:
                    return items, p
        for word, v in (("true", True), ("false", False), ("null", None)):
            if s.startswith(word, pos):
                return v, pos + len(word)
        m = _NUMBER.match(s, pos)
        if m:
            num = m.group(0)
            return (float(num) if m.group(1) or m.group(2) else int(num)), m.end()
        raise self.syntax(pos, f"unexpected character {c!r}")

    def line_of(self, path: str) -> int:
        while path:
            if path in self.lines:
                return self.lines[path]
            cut = max(path.rfind("."), path.rfind("["))
            path = path[:cut] if cut >= 0 else ""
        return 1

    def image(self) -> CardImage:
        doc, end = self.value(0, "")
        end = self.ws(end)
        if end != len(self.s):
            raise self.syntax(end, "text after the document")
        try:
            return _read_image(doc)
        except _Refusal as r:
            where = f"{r.path}: " if r.path else ""
            raise CardImageError(f"{self.name}:{self.line_of(r.path)}: {where}{r.what}") from None


def _expect(v: Any, kind: type, word: str, path: str) -> None:
    if not isinstance(v, kind) or (kind is int and isinstance(v, bool)):
        raise _Refusal(path, f"expected {word}, found {_type_word(v)}")


def _only_keys(d: Dict[str, Any], known: Sequence[str], path: str) -> None:
    for k in d:
        if k not in known:
            raise _Refusal(f"{path}.{k}" if path else k,
                           f"unknown key \"{k}\" (known: {', '.join(known)})")


def _small_int(v: Any, low: int, high: int, path: str) -> int:
    if isinstance(v, bool) or not isinstance(v, int):
        raise _Refusal(path, f"expected a whole number, found {_type_word(v)}")
    if not low <= v <= high:
        raise _Refusal(path, f"{v} is out of range {low} to {high}")
    return v


def _read_format(v: Any, path: str) -> TrackFormat:
    if isinstance(v, str):
        if v not in ISO_FORMATS:
            raise _Refusal(path, f"\"{v}\" is not a format name (iso1, iso2, iso3) or a format "
                                 "object")
        return ISO_FORMATS[v]
    if not isinstance(v, dict):
        raise _Refusal(path, f"expected a format name or object, found {_type_word(v)}")
    _only_keys(v, _FORMAT_KEYS, path)
    for k in _FORMAT_KEYS:
        if k not in v:
            raise _Refusal(path, f"the format object needs \"{k}\"")
    width = _small_int(v["width"], 4, 7, path + ".width")
    parity = v["parity"]
    _expect(parity, str, "\"odd\", \"even\" or \"none\"", path + ".parity")
    if parity not in ("odd", "even", "none"):
        raise _Refusal(path + ".parity", f"\"{parity}\" is not \"odd\", \"even\" or \"none\"")
    top = (1 << (width - 1 if parity != "none" else width)) - 1
    start = _small_int(v["start_sentinel"], 0, top, path + ".start_sentinel")
    end = _small_int(v["end_sentinel"], 0, top, path + ".end_sentinel")
    if start == end:
        raise _Refusal(path, "the start and end sentinels are the same character")
    return TrackFormat(width, parity, start, end)


def _read_track(v: Any, track: int, path: str) -> TrackImage:
    if v is None:
        return TrackImage()
    if not isinstance(v, dict):
        raise _Refusal(path, f"expected a track object or null, found {_type_word(v)}")
    _only_keys(v, _TRACK_KEYS, path)
    fmt = _read_format(v["format"], path + ".format") if "format" in v else None
    layout = fmt or ISO[track - 1]
    raw = text = None
    if "raw" in v:
        h = v["raw"]
        _expect(h, str, "a string of hexadecimal byte pairs", path + ".raw")
        raw = parse_hex(h)
        if raw is None:
            shown = h[:24] + "..." if len(h) > 24 else h
            raise _Refusal(path + ".raw", f"\"{shown}\" is not hexadecimal byte pairs")
        if len(raw) > _MAX_RAW_BYTES:
            raise _Refusal(path + ".raw", f"{len(raw)} bytes; a track holds at most "
                                          f"{_MAX_RAW_BYTES}")
        raw = raw or None
    if "text" in v:
        t = v["text"]
        _expect(t, str, "a string", path + ".text")
        if any(ord(c) > 0xFF for c in t):
            raise _Refusal(path + ".text", "characters above U+00FF cannot be on a track")
        why = text_fits(layout, t)
        if why is not None:
            raise _Refusal(path + ".text", why)
        # An empty text is a blank track; "%?" is a track with no data.
        if t:
            text = layout.start_char + strip_sentinels(t, layout) + layout.end_char
    return TrackImage(text, raw, fmt)


def _read_image(doc: Any) -> CardImage:
    if not isinstance(doc, dict):
        raise _Refusal("", f"a card image is a JSON object, found {_type_word(doc)}")
    _only_keys(doc, _TOP_KEYS, "")
    if "format" not in doc:
        raise _Refusal("", "\"format\": 1 is missing (images without it are of an older kind: "
                           "add the line \"format\": 1, their track keys mean the same)")
    fmt = doc["format"]
    if isinstance(fmt, bool) or not isinstance(fmt, int):
        raise _Refusal("format", f"expected the number 1, found {_type_word(fmt)}")
    if fmt != FORMAT_VERSION:
        raise _Refusal("format", f"card image format {fmt} is not supported; this tool reads "
                                 f"format {FORMAT_VERSION}")
    description = None
    if "description" in doc:
        _expect(doc["description"], str, "a string", "description")
        description = doc["description"] or None
    coercivity = None
    if "coercivity" in doc:
        c = doc["coercivity"]
        _expect(c, str, "\"high\" or \"low\"", "coercivity")
        if c not in ("high", "low"):
            raise _Refusal("coercivity", f"\"{c}\" is not \"high\" or \"low\"")
        coercivity = c
    if "tracks" not in doc:
        raise _Refusal("", "\"tracks\" is missing")
    tracks = doc["tracks"]
    _expect(tracks, list, "an array of up to three tracks", "tracks")
    if len(tracks) > 3:
        raise _Refusal("tracks", f"{len(tracks)} tracks; a card has three")
    read = [_read_track(t, i + 1, f"tracks[{i}]") for i, t in enumerate(tracks)]
    read += [TrackImage()] * (3 - len(read))
    return CardImage((read[0], read[1], read[2]), coercivity, description)
