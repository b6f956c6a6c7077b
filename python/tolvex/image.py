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
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from .cards import Card, RawCard
from .codec import ISO, ISO_FORMATS, DecodeError, TrackFormat, decode_track, encode_track, \
    strip_sentinels, check_characters
from .errors import CardImageError

FORMAT_VERSION = 1
_TOP_KEYS = ("format", "description", "coercivity", "tracks")
_TRACK_KEYS = ("text", "raw", "format")
_FORMAT_KEYS = ("width", "parity", "start_sentinel", "end_sentinel")
_MAX_TRACK_CHARS = 121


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
        return cls(tuple(tracks), coercivity, description)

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
    def to_dict(self) -> Dict[str, Any]:
        d: Dict[str, Any] = {"format": FORMAT_VERSION}
        if self.description is not None:
            d["description"] = self.description
        if self.coercivity is not None:
            d["coercivity"] = self.coercivity
        tracks: List[Any] = []
        for i, t in enumerate(self.tracks):
            if t.blank and t.format is None:
                tracks.append(None)
                continue
            e: Dict[str, Any] = {}
            if t.text is not None:
                e["text"] = t.text
            if t.raw is not None:
                e["raw"] = t.raw.hex()
            if t.format is not None and t.format != ISO[i]:
                f = t.format
                e["format"] = f.name if f.name in ISO_FORMATS else {
                    "width": f.width, "parity": f.parity,
                    "start_sentinel": f.start_sentinel, "end_sentinel": f.end_sentinel}
            tracks.append(e)
        while tracks and tracks[-1] is None:
            tracks.pop()
        d["tracks"] = tracks
        return d

    def dumps(self) -> str:
        """The image as JSON text (8-bit characters as \\u00XX escapes)."""
        return json.dumps(self.to_dict(), indent=2) + "\n"

    def save(self, path: str) -> None:
        with open(path, "w", encoding="utf-8") as f:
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
    def loads(cls, text: str, name: str = "<string>") -> "CardImage":
        """Reads an image from JSON text; ``name`` is the file named in refusals."""
        return _Reader(text, name).image()


# ------------------------------------------------------------- reader ---

class _Node:
    __slots__ = ("value", "pos", "keys")

    def __init__(self, value: Any, pos: int, keys: Optional[Dict[str, int]] = None) -> None:
        self.value = value  # dict of str -> _Node, list of _Node, or a plain value
        self.pos = pos
        self.keys = keys  # object member name -> position of the name


_NUMBER = re.compile(r"-?(?:0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)?")
_WS = re.compile(r"[ \t\n\r]*")
_HEX = re.compile(r"[0-9A-Fa-f]{2}( ?[0-9A-Fa-f]{2})*\Z")


class _Reader:
    """JSON with the position of every value, so that refusals name a line."""

    def __init__(self, text: str, name: str) -> None:
        self.s = text
        self.name = name

    def line(self, pos: int) -> int:
        return self.s.count("\n", 0, pos) + 1

    def refuse(self, pos: int, what: str) -> CardImageError:
        return CardImageError(f"{self.name}:{self.line(pos)}: {what}")

    def syntax(self, pos: int, what: str) -> CardImageError:
        return self.refuse(pos, f"syntax error: {what} (at byte {len(self.s[:pos].encode())})")

    def ws(self, pos: int) -> int:
        return _WS.match(self.s, pos).end()

    def value(self, pos: int, depth: int = 0) -> Tuple[_Node, int]:
        s = self.s
        pos = self.ws(pos)
        if depth > 32:
            raise self.syntax(pos, "nested too deeply")
        if pos >= len(s):
            raise self.syntax(pos, "unexpected end of the document")
        c = s[pos]
        if c == '"':
            try:
                v, end = json.decoder.scanstring(s, pos + 1)
            except json.JSONDecodeError as e:
                raise self.syntax(e.pos, e.msg) from None
            return _Node(v, pos), end
        if c == "{":
            members: Dict[str, _Node] = {}
            keys: Dict[str, int] = {}
            p = self.ws(pos + 1)
            if s.startswith("}", p):
                return _Node(members, pos, keys), p + 1
            while True:
                p = self.ws(p)
                if not s.startswith('"', p):
                    raise self.syntax(p, "expected a member name in quotes")
                key, kpos = self.value(p, depth + 1)
                p = self.ws(kpos)
                if not s.startswith(":", p):
                    raise self.syntax(p, "expected ':'")
                v, p = self.value(p + 1, depth + 1)
                if key.value in members:
                    raise self.refuse(key.pos, f"key \"{key.value}\" given twice")
                members[key.value] = v
                keys[key.value] = key.pos
                p = self.ws(p)
                if s.startswith(",", p):
                    p += 1
                    continue
                if s.startswith("}", p):
                    return _Node(members, pos, keys), p + 1
                raise self.syntax(p, "expected ',' or '}'")
        if c == "[":
            items: List[_Node] = []
            p = self.ws(pos + 1)
            if s.startswith("]", p):
                return _Node(items, pos), p + 1
            while True:
                v, p = self.value(p, depth + 1)
                items.append(v)
                p = self.ws(p)
                if s.startswith(",", p):
                    p += 1
                    continue
                if s.startswith("]", p):
                    return _Node(items, pos), p + 1
                raise self.syntax(p, "expected ',' or ']'")
        for word, v in (("true", True), ("false", False), ("null", None)):
            if s.startswith(word, pos):
                return _Node(v, pos), pos + len(word)
        m = _NUMBER.match(s, pos)
        if m:
            num = m.group(0)
            return _Node(float(num) if m.group(1) or m.group(2) else int(num), pos), m.end()
        raise self.syntax(pos, f"unexpected character {c!r}")

    def members(self, node: _Node, path: str, known: Sequence[str]) -> Dict[str, _Node]:
        if not isinstance(node.value, dict):
            raise self.refuse(node.pos, f"{path}: expected an object")
        for k in node.value:
            if k not in known:
                where = f"{path}: " if path else ""
                raise self.refuse(node.keys[k], f"{where}unknown key \"{k}\" (known: "
                                  + ", ".join(known) + ")")
        return node.value

    def string(self, node: _Node, path: str) -> str:
        if not isinstance(node.value, str):
            raise self.refuse(node.pos, f"{path}: expected a string")
        return node.value

    def integer(self, node: _Node, path: str) -> int:
        if isinstance(node.value, bool) or not isinstance(node.value, int):
            raise self.refuse(node.pos, f"{path}: expected a whole number")
        return node.value

    def image(self) -> CardImage:
        root, end = self.value(0)
        end = self.ws(end)
        if end != len(self.s):
            raise self.syntax(end, "text after the document")
        top = self.members(root, "", _TOP_KEYS)
        if "format" not in top:
            raise self.refuse(root.pos, "no \"format\": card images of this tool start with "
                              "\"format\": 1 (an older image needs only that line added)")
        fmt = top["format"]
        if self.integer(fmt, "format") != FORMAT_VERSION:
            raise self.refuse(fmt.pos, f"format: card image format {fmt.value} is not supported; "
                              f"this tool reads format {FORMAT_VERSION}")
        if "tracks" not in top:
            raise self.refuse(root.pos, "no \"tracks\": a card image lists its tracks")
        tnode = top["tracks"]
        if not isinstance(tnode.value, list):
            raise self.refuse(tnode.pos, "tracks: expected an array")
        if len(tnode.value) > 3:
            raise self.refuse(tnode.value[3].pos, f"tracks: at most three tracks, not "
                              f"{len(tnode.value)}")
        coercivity = None
        if "coercivity" in top:
            coercivity = self.string(top["coercivity"], "coercivity")
            if coercivity not in ("high", "low"):
                raise self.refuse(top["coercivity"].pos,
                                  f"coercivity: \"{coercivity}\" is neither \"high\" nor \"low\"")
        description = None
        if "description" in top:
            description = self.string(top["description"], "description")
        tracks = [self.track(n, i) for i, n in enumerate(tnode.value)]
        return CardImage(tuple(tracks), coercivity, description)

    def track(self, node: _Node, i: int) -> TrackImage:
        path = f"tracks[{i}]"
        if node.value is None:
            return TrackImage()
        m = self.members(node, path, _TRACK_KEYS)
        fmt = self.track_format(m["format"], path + ".format") if "format" in m else None
        layout = fmt or ISO[i]
        text = raw = None
        if "text" in m:
            text = self.string(m["text"], path + ".text")
            if any(ord(c) > 0xFF for c in text):
                raise self.refuse(m["text"].pos, f"{path}.text: track texts are 8-bit characters")
            data = strip_sentinels(text, layout)
            if len(data) + 2 > _MAX_TRACK_CHARS:
                raise self.refuse(m["text"].pos, f"{path}.text: {len(data) + 2} characters with "
                                  f"its sentinels; a track holds at most {_MAX_TRACK_CHARS}")
            try:
                check_characters(data, layout)
            except ValueError as e:
                raise self.refuse(m["text"].pos, f"{path}.text: {e}") from None
            text = text or None
        if "raw" in m:
            h = self.string(m["raw"], path + ".raw")
            if h and not _HEX.match(h):
                raise self.refuse(m["raw"].pos, f"{path}.raw: \"{h}\" is not hexadecimal byte pairs")
            raw = bytes.fromhex(h)
            if len(raw) > 255:
                raise self.refuse(m["raw"].pos, f"{path}.raw: {len(raw)} bytes; a track holds at "
                                  "most 255")
            raw = raw or None
        return TrackImage(text, raw, fmt)

    def track_format(self, node: _Node, path: str) -> TrackFormat:
        if isinstance(node.value, str):
            if node.value not in ISO_FORMATS:
                raise self.refuse(node.pos, f"{path}: unknown format \"{node.value}\" (known: "
                                  + ", ".join(ISO_FORMATS) + ")")
            return ISO_FORMATS[node.value]
        m = self.members(node, path, _FORMAT_KEYS)
        for k in _FORMAT_KEYS:
            if k not in m:
                raise self.refuse(node.pos, f"{path}: no \"{k}\"")
        width = self.integer(m["width"], path + ".width")
        parity = self.string(m["parity"], path + ".parity")
        ss = self.integer(m["start_sentinel"], path + ".start_sentinel")
        es = self.integer(m["end_sentinel"], path + ".end_sentinel")
        try:
            return TrackFormat(width, parity, ss, es)
        except ValueError as e:
            raise self.refuse(node.pos, f"{path}: {e}") from None
