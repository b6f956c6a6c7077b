"""What a read gives: Card (track texts) and RawCard (raw track bytes)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Iterable, Optional, Sequence, Tuple, Union

from . import iso as _iso
from .codec import ISO, DecodeError, FormatLike, as_format, decode_track, encode_track


def _three(items: Iterable[Any], what: str) -> Tuple[Any, Any, Any]:
    t = tuple(items)
    if len(t) > 3:
        raise ValueError(f"a card has three tracks, not {len(t)} {what}")
    blank: Any = "" if what == "texts" else b""
    return t + (blank,) * (3 - len(t))  # type: ignore[return-value]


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
        object.__setattr__(self, "tracks", _three((str(t) for t in tracks), "texts"))
        object.__setattr__(self, "decoded", decoded)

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

    tracks: Tuple[bytes, bytes, bytes]

    def __init__(self, tracks: Sequence[Union[bytes, bytearray]] = (b"", b"", b"")) -> None:
        t = _three((bytes(x) for x in tracks), "raw tracks")
        for i, x in enumerate(t):
            if len(x) > 255:
                raise ValueError(f"raw track {i + 1}: at most 255 bytes, not {len(x)}")
        object.__setattr__(self, "tracks", t)

    @property
    def track1(self) -> bytes:
        return self.tracks[0]

    @property
    def track2(self) -> bytes:
        return self.tracks[1]

    @property
    def track3(self) -> bytes:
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
