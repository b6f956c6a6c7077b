"""Track codec wrappers and ISO fields: no device needed."""

from __future__ import annotations

import pytest

import tolvex
from tolvex import ISO1, ISO2, ISO3, TrackFormat
from tolvex.iso import mask_pan, parse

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


@pytest.mark.parametrize("text, track, fields", [
    ("%B4000001234567899^SAMPLE/CARD^2912101?", 1,
     {"layout": "track1-b", "pan": "400000******7899", "pan_length": 16, "name": "SAMPLE/CARD",
      "expiry": "2912", "service_code": "101", "discretionary": "", "luhn_ok": True,
      "lrc_ok": None}),
    (";4000001234567899=2912101123?", 2,
     {"layout": "track2", "pan": "400000******7899", "pan_length": 16, "expiry": "2912",
      "service_code": "101", "discretionary": "123", "luhn_ok": True, "lrc_ok": None}),
    # A separator in place of the expiry and of the service code: not there.
    (";4000001234567890==="  "99?", 2,
     {"layout": "track2", "pan": "400000******7890", "pan_length": 16, "expiry": None,
      "service_code": None, "discretionary": "99", "luhn_ok": False, "lrc_ok": None}),
    ("%B1234^A^^^?", 1,
     {"layout": "track1-b", "pan": "****", "pan_length": 4, "name": "A", "expiry": None,
      "service_code": None, "discretionary": "", "luhn_ok": False, "lrc_ok": None}),
    (";011234567890123456789=1234?", 3,
     {"layout": "track3", "pan": "123456*********6789", "pan_length": 19, "format_code": "01",
      "discretionary": "1234", "luhn_ok": False, "lrc_ok": None}),
    (";4000001234567899=2912101?", 3,
     {"layout": "track2", "pan": "400000******7899", "pan_length": 16, "expiry": "2912",
      "service_code": "101", "discretionary": "", "luhn_ok": True, "lrc_ok": None}),
])
def test_iso_fields(text, track, fields):
    assert parse(text, track).to_dict() == fields
    full = parse(text, track).to_dict(show_pan=True)["pan"]
    assert len(full) == fields["pan_length"] and "*" not in full


@pytest.mark.parametrize("text, track", [
    (";4000001234567899=2912101?", 1),
    ("%B4000001234567899^SAMPLE/CARD^2912101?", 2),
    ("%A4000001234567899^X^2912?", 1),
    (";12345678901234567890=2912?", 2),  # 20 digits
    ("%B4000001234567899^SAMPLE/CARD^2912?", 1),  # no service code, nor its separator
    (";4000001234567899=29?", 2),
    ("", 2),
])
def test_not_iso(text, track):
    assert parse(text, track) is None


def test_mask_pan():
    assert [mask_pan(p) for p in ("", "12", "123456", "12345678901", "1234567890123456789")] == [
        "", "**", "**3456", "123456*8901", "123456*********6789"]
