"""Track codec wrappers and ISO fields: no device needed."""

from __future__ import annotations

import pytest

import tolvex
from tolvex import ISO1, ISO2, ISO3, TrackFormat
import tolvex.iso
from tolvex.iso import luhn_ok, mask_pan, parse
from conftest import shared_table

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
    # The same table as the card library's.
    for track, f in enumerate(tolvex.ISO, 1):
        c = tolvex._lib.CardFormat()
        assert tolvex._lib.card().tolvex_card_iso_format(track, c) == 0
        assert (c.width, c.parity, c.start_sentinel, c.end_sentinel) == (
            f.width, f.parity_mode, f.start_sentinel, f.end_sentinel)
    for bad in [(8, "odd", 1, 2), (5, "mark", 1, 2), (5, "odd", 16, 2), (4, "none", 0, 16)]:
        with pytest.raises(ValueError):
            TrackFormat(*bad)
    with pytest.raises(ValueError):
        TrackFormat.named("iso4")
    assert tolvex.reverse_bits(b"\x01\x80\xd4") == b"\x80\x01\x2b"


ISO_CASES = shared_table("iso_cases.json")


# The tables every front-end shares: layouts, fields left out, odd but valid
# layouts, and texts in no layout.
@pytest.mark.parametrize("case", ISO_CASES["fields"], ids=lambda c: c["text"])
def test_iso_fields(case):
    f = parse(case["text"], case["track"])
    got = None if f is None else {k: v for k, v in f.to_dict().items() if k != "lrc_ok"}
    assert got == case["fields"]


@pytest.mark.parametrize("case", ISO_CASES["masked_text"], ids=lambda c: c["text"])
def test_masked_text(case):
    assert tolvex.iso.masked_text(case["text"], case["track"]) == case["masked"]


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
    assert [mask_pan(c["pan"]) for c in ISO_CASES["masking"]] == [
        c["masked"] for c in ISO_CASES["masking"]]
    assert [luhn_ok(c["digits"]) for c in ISO_CASES["luhn"]] == [
        c["ok"] for c in ISO_CASES["luhn"]]
