"""Formats found from raw bits and licence fields, through the card library."""

from __future__ import annotations

import json

from conftest import ROOT
from tolvex import formats


def card_raw(name, track):
    doc = json.loads((ROOT / "tests" / "data" / "cards" / name).read_text())
    return bytes.fromhex(doc["tracks"][track - 1]["raw"])


def test_a_backward_swipe_is_found_with_its_text():
    r = formats.found(card_raw("backward-swipe.json", 2))
    assert r is not None and r.backward and r.lrc_ok
    assert r.description == "5-bit, odd parity, swiped backwards, LRC ok"
    assert r.text == ";4000001234567899=2912101?"
    assert r.format is not None and r.format.name == "" and r.format.width == 5
    assert r.score >= formats.THRESHOLD


def test_noise_finds_no_format_and_the_dump_comes_last():
    readings = formats.detect(bytes.fromhex("5a3c9e17b2"))
    assert formats.found(bytes.fromhex("5a3c9e17b2")) is None
    assert readings[-1].width == 8 and readings[-1].text == "5A3C9E17B2"
    assert readings[-1].format is None
    assert formats.detect(bytes(20)) == []


def test_licence_fields_masked_unless_asked():
    text = ";6360231234567890=271219900115=?"
    assert formats.licence_fields(text, 2) == {
        "layout": "aamva-track2", "issuer_number": "636023", "licence_number": "**********",
        "expiry": "2712", "date_of_birth": "********"}
    assert formats.licence_fields(text, 2, show_private=True)["date_of_birth"] == "19900115"
    assert formats.licence_fields(";4000001234567899=2912101?", 2) is None
