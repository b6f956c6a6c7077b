"""Track codec wrappers and ISO fields: no device needed."""

from __future__ import annotations

import pytest

import tolvex
from tolvex import ISO1, ISO2, ISO3, TrackFormat
from tolvex.iso import luhn_ok, mask_pan, parse

CUSTOM = [
    TrackFormat(4, "none", 11, 15),
    TrackFormat(5, "even", 11, 15),
    TrackFormat(6, "none", 1, 31),
    TrackFormat(7, "even", 5, 31),
]


@pytest.mark.parametrize("fmt, text", [
    (ISO1, "%B4000001234567899^SAMPLE/CARD^2912101?"),
    (ISO1, "%" + "Z" * 76 + "?"),
    (ISO2, ";4000001234567899=2912101?"),
    (ISO3, ";011234567890123456789=1234?"),
    (CUSTOM[0], ";12=3?"),
    (CUSTOM[1], ";12=3?"),
    (CUSTOM[2], "!AB C?"),
    (CUSTOM[3], "%A1^?"),
])
def test_encode_then_decode_gives_the_text(fmt, text):
    raw = tolvex.encode_track(text, fmt)
    assert tolvex.decode_track(raw, fmt) == text
    # Read order: the start sentinel's first bit is the top bit of byte 0.
    assert raw[0] >> 7 == fmt.start_sentinel & 1
    assert tolvex.encode_track(tolvex.codec.strip_sentinels(text, fmt), fmt) == raw


def test_raw_bits_that_do_not_decode():
    raw = bytearray(tolvex.encode_track(";1234?", ISO2))
    assert tolvex.decode_track(b"", ISO2) == ""
    for i in (0, 3):  # a parity error, an LRC or sentinel fault
        bad = bytearray(raw)
        bad[i] ^= 0x04
        with pytest.raises(tolvex.DecodeError):
            tolvex.decode_track(bytes(bad), ISO2)
    with pytest.raises(ValueError):
        tolvex.decode_track(bytes(256), ISO2)


@pytest.mark.parametrize("text, fmt, message", [
    (";12A4?", ISO2, "'A' (0x41) is not a character of the track's format"),
    ("%a?", ISO1, "'a' (0x61) is not a character of the track's format"),
    (";1;2?", ISO2, "';' (0x3B) is not a character"),
    ("1" * 200, ISO2, "cannot hold 200 characters"),
])
def test_encode_refuses(text, fmt, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        tolvex.encode_track(text, fmt)


def test_formats():
    assert tolvex.ISO == (ISO1, ISO2, ISO3) and TrackFormat.named("iso1") is ISO1
    assert (ISO1.offset, ISO2.offset, ISO1.start_char, ISO2.end_char) == (32, 48, "%", "?")
    for bad in [(8, "odd", 1, 2), (5, "mark", 1, 2), (5, "odd", 16, 2), (4, "none", 0, 16)]:
        with pytest.raises(ValueError):
            TrackFormat(*bad)
    with pytest.raises(ValueError):
        TrackFormat.named("iso4")
    assert tolvex.reverse_bits(b"\x01\x80\xd4") == b"\x80\x01\x2b"


def fields(f) -> str:
    """The fields in one line, "-" for one left out (as the tool's own table)."""
    def opt(v):
        return "-" if v is None else v
    return (f"{f.layout} pan={f.pan_masked}/{f.pan_length} {'luhn' if f.luhn_ok else 'noluhn'} "
            f"name={opt(f.name)} exp={opt(f.expiry)} svc={opt(f.service_code)} "
            f"fc={opt(f.format_code)} disc={f.discretionary}")


# The tool's table of layouts, fields left out, odd but valid layouts, and
# texts in no layout.
@pytest.mark.parametrize("track, text, expected", [
    (1, "%B4000001234567899^SAMPLE/CARD^2912101?",
     "track1-b pan=400000******7899/16 luhn name=SAMPLE/CARD exp=2912 svc=101 fc=- disc="),
    (1, "%B4000001234567899^DOE/J^^^123?",
     "track1-b pan=400000******7899/16 luhn name=DOE/J exp=- svc=- fc=- disc=123"),
    (1, "%B1234^^29121019999?", "track1-b pan=****/4 noluhn name= exp=2912 svc=101 fc=- disc=9999"),
    (1, "%B4000001234567899^A^29?", None),  # expiry cut short
    (1, "%A4000001234567899^A^2912101?", None),  # format A
    (1, "%B^A^2912101?", None),  # no account number
    (1, "%B12345678901234567890^A^2912101?", None),  # 20 digits
    (1, "%B4000001234567899^NAME THAT IS FAR TOO LONG XX^2912101?", None),
    (2, ";4000001234567899=2912101?",
     "track2 pan=400000******7899/16 luhn name=- exp=2912 svc=101 fc=- disc="),
    (2, ";79927398713=2912=00042?",
     "track2 pan=799273*8713/11 luhn name=- exp=2912 svc=- fc=- disc=00042"),
    (2, ";12345678===?", "track2 pan=****5678/8 noluhn name=- exp=- svc=- fc=- disc="),
    (2, ";12345678=?", "track2 pan=****5678/8 noluhn name=- exp=- svc=- fc=- disc="),
    (2, ";0123456789?", None),  # an access card number alone: text only
    (2, ";4000001234567899=29?", None),
    (2, "4000001234567899=2912101?", None),
    (2, ";4000001234567899=2912101", None),
    (3, ";011234567890123456789=1234?",
     "track3 pan=123456*********6789/19 noluhn name=- exp=- svc=- fc=01 disc=1234"),
    (3, ";4000001234567899=2912101?",  # track 2's layout on track 3
     "track2 pan=400000******7899/16 luhn name=- exp=2912 svc=101 fc=- disc="),
    (3, ";0A123=1?", None),
    (3, "", None),
    (3, "?", None),
])
def test_iso_fields(track, text, expected):
    f = parse(text, track)
    assert (f and fields(f)) == expected


def test_iso_fields_as_the_tool_shows_them():
    f = parse(";4000001234567899=2912101123?", 2)
    assert f.to_dict() == {
        "layout": "track2", "pan": "400000******7899", "pan_length": 16, "expiry": "2912",
        "service_code": "101", "discretionary": "123", "luhn_ok": True, "lrc_ok": None}
    assert f.to_dict(show_pan=True)["pan"] == f.pan == "4000001234567899"
    assert parse(";011234567890123456789=1234?", 3).to_dict()["format_code"] == "01"
    card = tolvex.Card(["%B4000001234567899^SAMPLE/CARD^2912101?", ";0123456789?", ""])
    assert card.masked_tracks == ("%B400000******7899^SAMPLE/CARD^2912101?", ";0123456789?", "")
    assert "4000001234567899" not in repr(card) and "4000001234567899" not in repr(card.iso)


def test_mask_pan_and_luhn():
    assert [mask_pan(p) for p in ("4000001234567899", "12345678901", "1234567890", "12345",
                                  "1234", "")] == [
        "400000******7899", "123456*8901", "******7890", "*2345", "****", ""]
    assert luhn_ok("79927398713") and not luhn_ok("79927398710")
