"""The track codec: raw track bits to track text and back.

Raw track bytes in this package are always in *read order*: the first bit
on the stripe is the most significant bit of the first byte, as a raw read
delivers them and as card images store them. (The C library's encoder and
``MSR_Raw_Write`` use the opposite order, least significant bit first; the
package reverses each byte's bits where the library needs it.)
"""

from __future__ import annotations

import ctypes
from dataclasses import dataclass, field
from typing import Tuple, Union

from . import _lib

_PARITY_MODES = {"none": 0, "odd": 1, "even": 2}


@dataclass(frozen=True)
class TrackFormat:
    """How a track's characters are laid out.

    Attributes:
        width: bits per character, parity bit included: 4 to 7.
        parity: "odd", "even" or "none" (the codec's parity modes 1, 2, 0).
        start_sentinel, end_sentinel: character values before the offset
            (5 and 31 for ISO track 1, 11 and 15 for ISO tracks 2 and 3).
        name: "iso1", "iso2", "iso3", or "" for a format of one's own; formats
            with the same layout are equal whatever their names.
    """

    width: int
    parity: str
    start_sentinel: int
    end_sentinel: int
    name: str = field(default="", compare=False)

    def __post_init__(self) -> None:
        if not isinstance(self.width, int) or not 4 <= self.width <= 7:
            raise ValueError(f"width {self.width!r}: a track format's width is 4 to 7")
        if self.parity not in _PARITY_MODES:
            raise ValueError(f"parity {self.parity!r}: parity is odd, even or none")
        top = self.value_limit - 1
        for what, v in (("start_sentinel", self.start_sentinel), ("end_sentinel", self.end_sentinel)):
            if not isinstance(v, int) or not 0 <= v <= top:
                raise ValueError(f"{what} {v!r}: sentinels of this format are 0 to {top}")

    @property
    def offset(self) -> int:
        """What the text adds to a character's value: 48 for widths 4 and 5, 32 for 6 and 7."""
        return 48 if self.width <= 5 else 32

    @property
    def parity_mode(self) -> int:
        """The codec's parity argument: 0 none, 1 odd, 2 even."""
        return _PARITY_MODES[self.parity]

    @property
    def value_limit(self) -> int:
        """Number of character values: the parity bit, when there is one, is not a value bit."""
        return 1 << (self.width - 1 if self.parity != "none" else self.width)

    @property
    def start_char(self) -> str:
        return chr(self.offset + self.start_sentinel)

    @property
    def end_char(self) -> str:
        return chr(self.offset + self.end_sentinel)

    def characters(self) -> str:
        """Every character the format can hold, sentinels included."""
        return "".join(chr(self.offset + v) for v in range(self.value_limit))

    @classmethod
    def named(cls, name: str) -> "TrackFormat":
        """"iso1", "iso2" or "iso3"."""
        try:
            return ISO_FORMATS[name]
        except KeyError:
            raise ValueError(f"unknown track format {name!r} (known: iso1, iso2, iso3)") from None


ISO1 = TrackFormat(7, "odd", 5, 31, "iso1")
ISO2 = TrackFormat(5, "odd", 11, 15, "iso2")
ISO3 = TrackFormat(5, "odd", 11, 15, "iso3")
#: The three tracks' ISO formats, track 1 first.
ISO: Tuple[TrackFormat, TrackFormat, TrackFormat] = (ISO1, ISO2, ISO3)
ISO_FORMATS = {"iso1": ISO1, "iso2": ISO2, "iso3": ISO3}

FormatLike = Union[TrackFormat, str]


def as_format(fmt: FormatLike) -> TrackFormat:
    return TrackFormat.named(fmt) if isinstance(fmt, str) else fmt


_REVERSED = bytes(int(f"{b:08b}"[::-1], 2) for b in range(256))


def reverse_bits(data: bytes) -> bytes:
    """Reverses the bit order of each byte (read order <-> write order)."""
    return bytes(data).translate(_REVERSED)


class DecodeError(ValueError):
    """The raw bits do not decode in the given format (the codec's "Read error")."""


def strip_sentinels(text: str, fmt: TrackFormat) -> str:
    """The text without its start and end sentinel, where it has them."""
    if text.startswith(fmt.start_char):
        text = text[1:]
    if text.endswith(fmt.end_char):
        text = text[:-1]
    return text


def decode_track(raw: bytes, fmt: FormatLike = ISO2) -> str:
    """Decodes one track's raw bytes (read order) into its text.

    Returns the characters from start sentinel through end sentinel
    (";4000001234567899=2912101?"), or "" when ``raw`` is empty. Raises
    DecodeError when the bits do not decode: no start sentinel at the first
    bit, a parity error, no end sentinel, or a wrong LRC character.
    """
    fmt = as_format(fmt)
    view = memoryview(raw).cast("B")
    n = len(view)
    if n > _lib.RAW_TRACK_SIZE - 1:
        raise ValueError(f"a raw track holds at most 255 bytes, not {n}")
    if not n:
        return ""
    # The library's buffers take the card straight from `raw` and are
    # zeroed once the text is out (card data).
    buf = (ctypes.c_ubyte * _lib.RAW_TRACK_SIZE)()
    text = ctypes.create_string_buffer(_lib.DECODED_TEXT_SIZE)
    try:
        buf[0] = n
        memoryview(buf).cast("B")[1:1 + n] = view
        with _lib.lock:
            r = _lib.dll().MSR_DecodeTrack(text, buf, fmt.width, fmt.parity_mode,
                                           fmt.start_sentinel, fmt.end_sentinel)
        if r < 0:
            raise DecodeError(f"the raw bits do not decode in the {fmt.name or 'given'} format")
        out = memoryview(text).cast("B")
        end = next((i for i in range(len(out)) if out[i] == 0), len(out))
        chars = bytearray(out[:end])
        try:
            return chars.decode("latin-1")
        finally:
            chars[:] = bytes(len(chars))
    finally:
        ctypes.memset(buf, 0, ctypes.sizeof(buf))
        ctypes.memset(text, 0, ctypes.sizeof(text))


def encode_track(text: str, fmt: FormatLike = ISO2) -> bytearray:
    """Encodes one track's text into raw bytes in read order.

    The text may come with or without its sentinels; the encoder adds them
    and the LRC character. The bytes end in one or two blank (zero) bytes.
    Raises ValueError for a character that the format cannot hold or a text
    too long for a track. A bytearray, which the caller may zero once done.
    """
    fmt = as_format(fmt)
    data = strip_sentinels(text, fmt)
    if not data:
        return bytearray()
    check_characters(data, fmt)
    buf = (ctypes.c_ubyte * _lib.ENCODED_TRACK_SIZE)()
    try:
        with _lib.lock:
            n = _lib.dll().MSR_EncodeTrack(data.encode("latin-1"), buf, fmt.width,
                                           fmt.parity_mode, fmt.start_sentinel, fmt.end_sentinel)
        if n < 0:
            raise ValueError(f"a track in the {fmt.name or 'given'} format cannot hold "
                             f"{len(data)} characters")
        out = bytearray(memoryview(buf).cast("B")[1:1 + n])
        for i in range(n):  # in place: no other copy
            out[i] = _REVERSED[out[i]]
        return out
    finally:
        ctypes.memset(buf, 0, ctypes.sizeof(buf))


def check_characters(data: str, fmt: TrackFormat) -> None:
    """Raises ValueError naming the first character of ``data`` (sentinels
    removed) that ``fmt`` cannot hold, or a sentinel inside the data."""
    lo, hi = fmt.offset, fmt.offset + fmt.value_limit
    for c in data:
        if not lo <= ord(c) < hi or c in (fmt.start_char, fmt.end_char):
            raise ValueError(f"{c!r} (0x{ord(c):02X}) is not a character of the track's format")


#: A track's text holds at most this many characters, sentinels included
#: (what a read reply can carry).
MAX_TEXT_CHARS = 121


def check_track_text(track: int, text: str, fmt: TrackFormat) -> None:
    """Raises ValueError unless ``text`` can be written on track ``track`` in
    ``fmt``: every character between the optional sentinels one of the
    format's, at most MAX_TEXT_CHARS characters with both sentinels. The
    message names the track, the character and its position (1 for the first
    character as given), in the command-line tool's words."""
    data = strip_sentinels(text, fmt)
    if len(data) + 2 > MAX_TEXT_CHARS:
        raise ValueError(f"track {track}: {len(data) + 2} characters with the sentinels; "
                         f"a track holds at most {MAX_TEXT_CHARS}")
    first = 1 if len(data) != len(text) and text[0] == fmt.start_char else 0
    lo, hi = fmt.offset, fmt.offset + fmt.value_limit
    for i, c in enumerate(data):
        sentinel = c in (fmt.start_char, fmt.end_char)
        if lo <= ord(c) < hi and not sentinel:
            continue
        shown = f"'{c}' " if 0x20 <= ord(c) < 0x7F else ""
        where = f"track {track}: {shown}(0x{ord(c):02X}) at position {first + i + 1}"
        if sentinel:
            raise ValueError(f"{where} is a sentinel inside the data")
        raise ValueError(f"{where} is not a character of the track's format (its characters are "
                         f"'{chr(lo)}' to '{chr(hi - 1)}' but for the sentinels "
                         f"'{fmt.start_char}' and '{fmt.end_char}')")
