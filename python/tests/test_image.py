"""Card images: the JSON documents of the tolvex tool, and through the emulator."""

from __future__ import annotations

import json

import pytest

import tolvex
from tolvex import CardImage, TrackFormat, TrackImage
from conftest import SAMPLE

SEVEN_BIT = TrackFormat(7, "even", 5, 31)


@pytest.mark.parametrize("image", [
    CardImage(tuple(TrackImage(t) for t in SAMPLE), "high", "sample card"),
    CardImage((TrackImage(), TrackImage(raw=bytes.fromhex("d41192")), TrackImage())),
    CardImage((TrackImage("%A?", raw=b"\x01\x02"), TrackImage(), TrackImage(";1?", format=SEVEN_BIT))),
    CardImage((TrackImage('%A"\\?'), TrackImage(format=tolvex.ISO3)), "low"),
    CardImage(),
])
def test_an_image_survives_saving_and_loading(tmp_path, image):
    path = tmp_path / "card.json"
    image.save(str(path))
    assert CardImage.load(str(path)) == image
    doc = json.loads(path.read_text())
    assert doc["format"] == 1 and len(doc["tracks"]) <= 3


def test_the_emulator_sample_loads():
    doc = {"format": 1, "tracks": [{"text": t} for t in SAMPLE] + []}
    image = CardImage.loads(json.dumps(doc))
    assert image.to_card().tracks == SAMPLE
    assert image.to_raw().decode().tracks == SAMPLE
    both = CardImage.loads('{"format": 1, "tracks": [null, {"raw": "D4 11 92", "text": ";1?"}]}')
    assert both.tracks[1] == TrackImage(";1?", b"\xd4\x11\x92")


@pytest.mark.parametrize("text, message", [
    ('{"format": 1,\n "tracks": [{}, {"raw": "d4 4"}]}',
     'card.json:2: tracks[1].raw: "d4 4" is not hexadecimal byte pairs'),
    ('{"format": 1,\n "coercivty": "high", "tracks": []}',
     'card.json:2: unknown key "coercivty" (known: format, description, coercivity, tracks)'),
    ('{\n "format": 2, "tracks": []}',
     "card.json:2: format: card image format 2 is not supported; this tool reads format 1"),
    ('{"format": 1, "tracks": [\n\n\n\n {"text": "%~?"}]}',
     "card.json:5: tracks[0].text: '~' (0x7E) is not a character of the track's format"),
    ('{"format": 1, "tracks": [\n{"text": ";1"}\n', "card.json:3: syntax error: expected"),
    ('{"format": 1, "format": 1, "tracks": []}', 'card.json:1: key "format" given twice'),
    ('{"format": "1", "tracks": []}', "card.json:1: format: expected a whole number"),
    ('{"format": true, "tracks": []}', "card.json:1: format: expected a whole number"),
    ('{"tracks": [{"text": ";1?"}]}', 'card.json:1: no "format"'),
    ('{"format": 1, "tracks": [{}, {}, {}, {}]}', "card.json:1: tracks: at most three tracks"),
    ('{"format": 1, "coercivity": "medium", "tracks": []}', "card.json:1: coercivity:"),
    ('{"format": 1, "tracks": [{"raw": "' + "00" * 256 + '"}]}', "tracks[0].raw: 256 bytes"),
    ('{"format": 1, "tracks": [{"text": "%' + "A" * 120 + '?"}]}', "tracks[0].text: 122 characters"),
    ('{"format": 1, "tracks": [null, {"text": ";1;2?"}]}', "tracks[1].text: ';' (0x3B)"),
    ('{"format": 1, "tracks": [{"format": "iso9"}]}', 'tracks[0].format: unknown format "iso9"'),
    ('{"format": 1, "tracks": [{"format": {"width": 9, "parity": "odd", "start_sentinel": 1, '
     '"end_sentinel": 2}}]}', "tracks[0].format: width 9"),
    ('{"format": 1, "tracks": [{"format": {"width": 5}}]}', 'tracks[0].format: no "parity"'),
    ('{"format": 1, "tracks": [{"text": 1}]}', "tracks[0].text: expected a string"),
    ('[1]', "card.json:1: : expected an object"),
])
def test_refused_images_say_where(text, message):
    with pytest.raises(tolvex.CardImageError) as e:
        CardImage.loads(text, name="card.json")
    assert str(e.value).startswith("card.json:") and message in str(e.value)
    assert isinstance(e.value, ValueError)


def test_image_through_the_emulator(start_emulator, tmp_path):
    image = CardImage((TrackImage(SAMPLE[0]), TrackImage(SAMPLE[1]), TrackImage()), "low")
    image.save(str(tmp_path / "in.json"))
    emu = start_emulator((None, None, None))
    with tolvex.open(emu.data) as dev:
        emu.control(f"card {tmp_path / 'in.json'}")
        card, raw = dev.read(timeout=5), dev.read_raw(timeout=5)
        dumped = CardImage.from_card(card, raw, coercivity=dev.coercivity)
        dumped.save(str(tmp_path / "out.json"))
        again = CardImage.load(str(tmp_path / "out.json"))
        assert again == dumped and again.coercivity == "low"
        assert again.to_card().tracks == (SAMPLE[0], SAMPLE[1], "")
        assert [t.text for t in again.tracks] == [SAMPLE[0], SAMPLE[1], None]
        assert again.tracks[2].raw is None

        # Written back to a blank card: the raw bits go, coercivity first.
        emu.control("blank")
        dev.coercivity = "high"
        dev.write_image(again, verify=True, timeout=5)
        assert dev.coercivity == "low"
        assert dev.read_raw(timeout=5) == raw
        # A text-only image is written as text.
        emu.control("blank")
        dev.write_image(image, verify=True, timeout=5)
        assert dev.read(timeout=5) == card
