"""What a read gives: Card (track texts) and RawCard (raw track bytes).

Card data and Python's memory: a ``str`` (and a ``bytes``) cannot be
overwritten, and CPython gives its memory back unwiped, so each track text a
Card holds may stay in the process's memory until that memory is reused.
The wipeable form is a ``bytearray``: ``Card.track_bytes`` (the texts' 8-bit
bytes) and ``RawCard.tracks`` are bytearrays, and ``clear()`` zeros them in
place. The ctypes buffers the library filled are zeroed as soon as they have
been converted (``from_buffers``), and so are the buffers of the codec.
"""

from __future__ import annotations

import ctypes
from dataclasses import dataclass
from typing import Any, Iterable, List, Optional, Sequence, Tuple, Union

from . import _lib
from . import iso as _iso
from .codec import _REVERSED, ISO, DecodeError, FormatLike, as_format, decode_track, encode_track


def _three(items: Iterable[Any], what: str) -> Tuple[Any, Any, Any]:
    t = tuple(items)
    if len(t) > 3:
        raise ValueError(f"a card has three tracks, not {len(t)} {what}")
    blank: Any = "" if what == "texts" else bytearray()
    return t + (blank,) * (3 - len(t))  # type: ignore[return-value]


def wipe_buffers(buffers: Iterable[Any]) -> None:
    """Zeros ctypes buffers (and bytearrays) in place: the library's copies of
    card data, once converted."""
    for b in buffers:
        if isinstance(b, bytearray):
            b[:] = bytes(len(b))
        else:
            ctypes.memset(ctypes.addressof(b), 0, ctypes.sizeof(b))


def _text_bytes(buffer: Any) -> bytearray:
    """A track text buffer's bytes up to its first NUL, copied straight from
    the buffer (no intermediate bytes object)."""
    view = memoryview(buffer).cast("B")
    try:
        return bytearray(view[:_nul(view)])
    finally:
        view.release()


def _nul(view: memoryview) -> int:
    for i in range(len(view)):
        if view[i] == 0:
            return i
    return len(view)


def _check_formats(formats: Sequence[FormatLike]) -> None:
    if len(formats) != 3:
        raise ValueError(f"three track formats, one per track, not {len(formats)}")


@dataclass(frozen=True, repr=False)
class Card:
    """The three track texts of a card, as a read delivers them.

    Each text runs from start sentinel through end sentinel
    ("%B4000001234567899^SAMPLE/CARD^2912101?"); a blank track, or one the
    device could not read, is "". ``decoded`` is True when the texts were
    decoded from a raw read, so that their LRC characters were checked.
    The printed form (repr) masks the account number of ISO tracks, so that
    a card in a log does not give it away; the texts themselves are whole.
    """

    tracks: Tuple[str, str, str]
    decoded: bool = False

    def __init__(self, tracks: Sequence[str] = ("", "", ""), decoded: bool = False) -> None:
        t = _three((str(x) for x in tracks), "texts")
        object.__setattr__(self, "tracks", t)
        object.__setattr__(self, "decoded", decoded)
        object.__setattr__(self, "_bytes", tuple(bytearray(x.encode("latin-1")) for x in t))

    @classmethod
    def from_buffers(cls, buffers: Sequence[Any], decoded: bool = False) -> "Card":
        """The card in the library's three text buffers (NUL-terminated), which
        are zeroed once converted."""
        try:
            three = _three((_text_bytes(b) for b in buffers), "text buffers")
        finally:
            wipe_buffers(buffers)
        data = tuple(d if isinstance(d, bytearray) else bytearray() for d in three)
        card = cls.__new__(cls)
        object.__setattr__(card, "tracks", tuple(d.decode("latin-1") for d in data))
        object.__setattr__(card, "decoded", decoded)
        object.__setattr__(card, "_bytes", data)
        return card

    @property
    def track_bytes(self) -> Tuple[bytearray, bytearray, bytearray]:
        """The three texts as 8-bit bytes, in bytearrays that ``clear`` zeros
        (the wipeable form of the card; the ``str`` texts cannot be wiped)."""
        return self._bytes  # type: ignore[attr-defined, no-any-return]

    def clear(self) -> None:
        """Zeros ``track_bytes`` in place and blanks the texts. The ``str``
        objects the texts were stay in memory until Python reuses it: keep
        the raw form (``track_bytes``) and clear the card once done."""
        wipe_buffers(self._bytes)  # type: ignore[attr-defined]
        object.__setattr__(self, "tracks", ("", "", ""))

    def __repr__(self) -> str:
        return f"Card(tracks={self.masked_tracks!r}, decoded={self.decoded!r})"

    @property
    def masked_tracks(self) -> Tuple[str, str, str]:
        """The texts with the account number of each ISO track masked."""
        t = self.tracks
        return (_iso.masked_text(t[0], 1), _iso.masked_text(t[1], 2), _iso.masked_text(t[2], 3))

    @property
    def track1(self) -> str:
        return self.tracks[0]

    @property
    def track2(self) -> str:
        return self.tracks[1]

    @property
    def track3(self) -> str:
        return self.tracks[2]

    def track_iso(self, track: int) -> Optional[_iso.IsoFields]:
        """The ISO fields of track 1, 2 or 3, or None when it has no known layout."""
        if track not in (1, 2, 3):
            raise ValueError(f"track {track!r}: tracks are 1, 2 and 3")
        text = self.tracks[track - 1]
        return _iso.parse(text, track, True if self.decoded else None) if text else None

    @property
    def iso(self) -> Optional[_iso.IsoFields]:
        """The card's ISO fields: those of track 1 (which also has the name),
        else track 2, else track 3; None when no track has a known layout."""
        for t in (1, 2, 3):
            f = self.track_iso(t)
            if f is not None:
                return f
        return None


@dataclass(frozen=True)
class RawCard:
    """The raw bytes of a card's three tracks, in read order (first bit on the
    stripe = most significant bit of the first byte); b"" for a blank track.

    These are the bytes a raw read delivers; ``Device.write_raw`` takes them
    as they are (it reverses the bit order the library's raw write needs).
    """

    tracks: Tuple[bytearray, bytearray, bytearray]

    def __init__(self, tracks: Sequence[Union[bytes, bytearray]] = (b"", b"", b"")) -> None:
        t = _three((bytearray(x) for x in tracks), "raw tracks")
        for i, x in enumerate(t):
            if len(x) > 255:
                raise ValueError(f"raw track {i + 1}: at most 255 bytes, not {len(x)}")
        object.__setattr__(self, "tracks", t)

    # bytearrays, which clear() changes: a RawCard is not hashable.
    __hash__ = None  # type: ignore[assignment]

    @classmethod
    def from_buffers(cls, buffers: Sequence[Any]) -> "RawCard":
        """The card in the library's three raw buffers (count byte, then the
        bytes), which are zeroed once converted."""
        out: List[bytearray] = []
        try:
            for b in buffers:
                view = memoryview(b).cast("B")
                out.append(bytearray(view[1:1 + view[0]]))
                view.release()
        finally:
            wipe_buffers(buffers)
        card = cls.__new__(cls)
        object.__setattr__(card, "tracks", _three(out, "raw buffers"))
        return card

    def write_buffers(self) -> List[Any]:
        """The library's three raw write buffers of the card (count byte, then
        the bytes in the order the raw write takes: each byte's bits
        reversed). Zero them (``wipe_buffers``) once the write has been sent."""
        bufs = []
        for t in self.tracks:
            b = (ctypes.c_ubyte * _lib.RAW_TRACK_SIZE)()
            b[0] = len(t)
            for k, x in enumerate(t):
                b[1 + k] = _REVERSED[x]
            bufs.append(b)
        return bufs

    def clear(self) -> None:
        """Zeros the raw tracks in place (they become blank bytes of the same
        length)."""
        wipe_buffers(self.tracks)

    @property
    def track1(self) -> bytearray:
        return self.tracks[0]

    @property
    def track2(self) -> bytearray:
        return self.tracks[1]

    @property
    def track3(self) -> bytearray:
        return self.tracks[2]

    def decode(self, formats: Sequence[FormatLike] = ISO) -> Card:
        """The track texts, each track decoded in its format (ISO by default).

        A track that does not decode (or is blank) is "" in the Card; use
        ``decode_track`` to tell the two apart.
        """
        _check_formats(formats)
        texts = []
        for raw, fmt in zip(self.tracks, formats):
            try:
                texts.append(decode_track(raw, as_format(fmt)))
            except DecodeError:
                texts.append("")
        return Card(texts, decoded=True)

    @classmethod
    def encode(cls, card: Union[Card, Sequence[str]], formats: Sequence[FormatLike] = ISO) -> "RawCard":
        """The raw bytes of track texts, each encoded in its format."""
        _check_formats(formats)
        texts = card.tracks if isinstance(card, Card) else _three(card, "texts")
        return cls([encode_track(t, as_format(f)) if t else b"" for t, f in zip(texts, formats)])
