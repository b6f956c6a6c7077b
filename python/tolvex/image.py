"""Card images: a card's tracks as a JSON document (``"format": 1``).

The same documents that the ``tolvex`` tool's ``dump`` writes and
``restore`` reads, and that the device emulator loads (``docs/card-image.md``
describes the format); the card library (libtolvex_card) reads and writes
them. Raw bits are hexadecimal byte pairs in read order. An image is refused
whole, with the file, the line, the key and the reason:
``card.json:7: tracks[1].raw: "d4 4" is not hexadecimal byte pairs``.
"""

from __future__ import annotations

import ctypes
import os
from dataclasses import dataclass
from typing import List, Optional, Tuple

from . import _lib
from .cards import Card, RawCard
from .codec import ISO, DecodeError, TrackFormat, decode_track, encode_track
from .errors import CardImageError

FORMAT_VERSION = 1
_COERCIVITY = {None: 0, "high": 1, "low": 2}
_PARITY = ("none", "odd", "even")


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
        c = _lib.CardImage()
        for i, t in enumerate(self.tracks):
            out = c.tracks[i]
            if t.text is not None:
                text = t.text.encode("latin-1")
                if len(text) >= _lib.CARD_TRACK_TEXT_SIZE:
                    raise ValueError(f"track {i + 1}: {len(text)} characters; a track holds "
                                     "at most 121")
                out.has_text, out.text_length, out.text = 1, len(text), text
            if t.raw is not None:
                if len(t.raw) > _lib.CARD_RAW_MAX:
                    raise ValueError(f"track {i + 1}: {len(t.raw)} raw bytes; a track holds "
                                     "at most 255")
                out.has_raw, out.raw_length = 1, len(t.raw)
                ctypes.memmove(out.raw, bytes(t.raw), len(t.raw))
            if t.format is not None:
                out.has_format = 1
                out.format = _c_format(t.format)
        c.coercivity = _COERCIVITY[self.coercivity]
        description = (self.description or "").encode("utf-8")
        if len(description) >= _lib.CARD_DESCRIPTION_SIZE or b"\0" in description:
            raise ValueError(f"a description holds at most {_lib.CARD_DESCRIPTION_SIZE - 1} "
                             "bytes of UTF-8 and no NUL character")
        c.description = description
        card = _lib.card()
        n = ctypes.c_int(0)
        r = card.tolvex_card_image_write(ctypes.byref(c), None, 0, ctypes.byref(n))
        if r == _lib.CARD_REFUSED:
            raise ValueError("a track's text has characters its format cannot hold: "
                             + "; ".join(self._text_faults()))
        buf = ctypes.create_string_buffer(n.value + 1)
        if card.tolvex_card_image_write(ctypes.byref(c), buf, len(buf), None) != _lib.CARD_OK:
            raise ValueError("the card library could not write this image")
        return buf.value.decode("utf-8")

    def _text_faults(self) -> List[str]:
        faults = []
        for i, t in enumerate(self.tracks):
            why = text_fault(t.text, self._format(i)) if t.text is not None else None
            if why:
                faults.append(f"track {i + 1}: {why}")
        return faults

    def save(self, path: str) -> None:
        """Writes the image to ``path`` (UTF-8) as ``tolvex dump`` does: for
        its owner only (mode 0600 where files have modes; a card image holds
        the account number), into a temporary file beside ``path`` that is
        then renamed over it, so that no reader sees half a file."""
        path = os.fspath(path)
        temporary = f"{path}.tmp-{os.getpid()}"
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0),
                     0o600)
        try:
            with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as f:
                f.write(self.dumps())
                f.flush()
                os.fsync(f.fileno())
            os.replace(temporary, path)
        except BaseException:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise

    # --------------------------------------------------------- reading ---
    @classmethod
    def load(cls, path: str) -> "CardImage":
        """Reads an image file; CardImageError says where it is refused."""
        with open(path, "rb") as f:
            data = f.read()
        try:
            data.decode("utf-8")
        except UnicodeDecodeError as e:
            raise CardImageError(f"{path}: not UTF-8 text (at byte {e.start})") from None
        return cls._read(data, str(path))

    @classmethod
    def loads(cls, text: str, name: str = "card image") -> "CardImage":
        """Reads an image from JSON text; ``name`` is the file named in refusals."""
        return cls._read(text.encode("utf-8"), name)

    @classmethod
    def _read(cls, data: bytes, name: str) -> "CardImage":
        c = _lib.CardImage()
        message = ctypes.create_string_buffer(_lib.CARD_MESSAGE_SIZE + len(name.encode()))
        r = _lib.card().tolvex_card_image_read(data, len(data), name.encode("utf-8"),
                                               ctypes.byref(c), message, len(message))
        if r != _lib.CARD_OK:
            raise CardImageError(message.value.decode("utf-8", "replace"))
        tracks = []
        for i, t in enumerate(c.tracks):
            fmt = None
            if t.has_format:
                f = t.format
                fmt = TrackFormat(f.width, _PARITY[f.parity], f.start_sentinel, f.end_sentinel,
                                  iso_name(_py_format(f), i + 1))
            tracks.append(TrackImage(
                t.text[:t.text_length].decode("latin-1") if t.has_text else None,
                bytes(t.raw[:t.raw_length]) if t.has_raw else None, fmt))
        coercivity = {1: "high", 2: "low"}.get(c.coercivity)
        return cls((tracks[0], tracks[1], tracks[2]), coercivity,
                   c.description.decode("utf-8") or None)


def _c_format(fmt: TrackFormat) -> "_lib.CardFormat":
    return _lib.CardFormat(fmt.width, fmt.parity_mode, fmt.start_sentinel, fmt.end_sentinel)


def _py_format(f: "_lib.CardFormat") -> TrackFormat:
    return TrackFormat(f.width, _PARITY[f.parity], f.start_sentinel, f.end_sentinel)


def iso_name(fmt: TrackFormat, track: int) -> str:
    """"iso1", "iso2" or "iso3" when ``fmt`` is an ISO layout (tracks 2 and 3
    are alike: the track number picks the name), else ""."""
    name = ctypes.create_string_buffer(8)
    c = _c_format(fmt)
    if _lib.card().tolvex_card_format_name(ctypes.byref(c), track, name, len(name)) != 0:
        raise ValueError(f"track {track!r}: tracks are 1, 2 and 3")
    return name.value.decode()


def text_fault(text: str, fmt: TrackFormat) -> Optional[str]:
    """Why ``text`` cannot be written in ``fmt`` (a character outside its
    set, a sentinel inside the data, more than 121 characters with the
    sentinels), or None when it can."""
    data = text.encode("latin-1", "replace")
    why = ctypes.create_string_buffer(128)
    c = _c_format(fmt)
    r = _lib.card().tolvex_card_text_check(ctypes.byref(c), data, len(data), why, len(why))
    return None if r == _lib.CARD_OK else why.value.decode("latin-1")
