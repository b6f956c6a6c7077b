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
    CardImage((TrackImage("%A?", raw=b"\x01\x02"), TrackImage(), TrackImage("%;1?", format=SEVEN_BIT))),
    CardImage((TrackImage('%A"\\?'), TrackImage(format=tolvex.ISO3)), "low"),
    CardImage(),
])
def test_an_image_survives_saving_and_loading(tmp_path, image):
    path = tmp_path / "card.json"
    image.save(str(path))
    assert CardImage.load(str(path)) == image
    doc = json.loads(path.read_text())
    assert doc["format"] == 1 and len(doc["tracks"]) <= 3


def test_texts_and_bits_of_an_image():
    image = CardImage.loads(json.dumps({"format": 1, "tracks": [{"text": t} for t in SAMPLE]}))
    assert image.to_card().tracks == SAMPLE
    assert image.to_raw().decode().tracks == SAMPLE
    raw_only = CardImage.from_card(None, image.to_raw())
    assert raw_only.to_card().tracks == SAMPLE


FULL = """{
  "format": 1,
  "description": "caf\\u00e9 card",
  "coercivity": "low",
  "tracks": [
    {"text": "B4000001234567899^NAME/X^2912101"},
    {"raw": "D4 11 9f 90 00", "text": ";999?"},
    {"text": "%0?", "format": {"width": 6, "parity": "none", "start_sentinel": 5,
                                "end_sentinel": 31}}
  ]
}"""


def test_what_an_image_holds():
    image = CardImage.loads(FULL)
    assert image.description == "caf\u00e9 card" and image.coercivity == "low"
    assert image.tracks == (
        TrackImage("%B4000001234567899^NAME/X^2912101?"),  # sentinels added
        TrackImage(";999?", bytes.fromhex("d4119f9000")),  # both kept as given
        TrackImage("%0?", format=TrackFormat(6, "none", 5, 31)))
    again = CardImage.loads(image.dumps())
    assert again == image and again.dumps() == image.dumps()
    assert '"raw": "d4 11 9f 90 00"' in image.dumps()
    blank = CardImage.loads('{"format": 1, "tracks": [{}, {"raw": ""}, {"text": ""}]}')
    assert all(t.blank for t in blank.tracks)


# The same documents and messages as the tool's card-image reader.
@pytest.mark.parametrize("text, message", [
    ("[]", "f.json:1: a card image is a JSON object, found an array"),
    ('{"tracks": []}', 'f.json:1: "format": 1 is missing (images without it are of an older '
                       'kind: add the line "format": 1, their track keys mean the same)'),
    ('{"format": 2,\n"tracks": []}',
     "f.json:1: format: card image format 2 is not supported; this tool reads format 1"),
    ('{"format": "1", "tracks": []}', "f.json:1: format: expected the number 1, found a string"),
    ('{"format": true, "tracks": []}', "f.json:1: format: expected the number 1, found a boolean"),
    ('{"format": 1,\n "tracks": [],\n "coercivty": "high"}',
     'f.json:3: coercivty: unknown key "coercivty" (known: format, description, coercivity, '
     'tracks)'),
    ('{"format": 1, "format": 1, "tracks": []}', "f.json:1: format: key given twice"),
    ('{"format": 1}', 'f.json:1: "tracks" is missing'),
    ('{"format": 1, "tracks": {}}',
     "f.json:1: tracks: expected an array of up to three tracks, found an object"),
    ('{"format": 1, "tracks": [{}, {}, {}, {}]}', "f.json:1: tracks: 4 tracks; a card has three"),
    ('{"format": 1, "coercivity": "medium", "tracks": []}',
     'f.json:1: coercivity: "medium" is not "high" or "low"'),
    ('{"format": 1, "tracks": [\n  5]}',
     "f.json:2: tracks[0]: expected a track object or null, found a number"),
    ('{"format": 1, "tracks": [\n  {},\n  {"raw": "d4 4"}]}',
     'f.json:3: tracks[1].raw: "d4 4" is not hexadecimal byte pairs'),
    ('{"format": 1, "tracks": [{"raw": "zz"}]}',
     'f.json:1: tracks[0].raw: "zz" is not hexadecimal byte pairs'),
    ('{"format": 1, "tracks": [{"raw": 12}]}',
     "f.json:1: tracks[0].raw: expected a string of hexadecimal byte pairs, found a number"),
    ('{"format": 1, "tracks": [{"text": "%~?"}]}',
     "f.json:1: tracks[0].text: '~' (0x7E) is not a character of the track's format"),
    ('{"format": 1, "tracks": [{}, {"text": "12?34"}]}',
     "f.json:1: tracks[1].text: '?' (0x3F) is a sentinel inside the data"),
    ('{"format": 1, "tracks": [{"text": "\\u0100"}]}',
     "f.json:1: tracks[0].text: characters above U+00FF cannot be on a track"),
    ('{"format": 1, "tracks": [{"text": "a", "colour": 1}]}',
     'f.json:1: tracks[0].colour: unknown key "colour" (known: text, raw, format)'),
    ('{"format": 1, "tracks": [{"format": "iso4"}]}',
     'f.json:1: tracks[0].format: "iso4" is not a format name (iso1, iso2, iso3) or a format '
     'object'),
    ('{"format": 1, "tracks": [{"format": {"width": 8, "parity": "odd", "start_sentinel": 1, '
     '"end_sentinel": 2}}]}', "f.json:1: tracks[0].format.width: 8 is out of range 4 to 7"),
    ('{"format": 1, "tracks": [{"format": {"width": 5, "parity": "odd", "start_sentinel": 16, '
     '"end_sentinel": 2}}]}',
     "f.json:1: tracks[0].format.start_sentinel: 16 is out of range 0 to 15"),
    ('{"format": 1, "tracks": [{"format": {"width": 5, "parity": "odd"}}]}',
     'f.json:1: tracks[0].format: the format object needs "start_sentinel"'),
    ('{"format": 1, "tracks": [{"format": {"width": 5, "parity": "odd", "start_sentinel": 1.5, '
     '"end_sentinel": 2}}]}',
     "f.json:1: tracks[0].format.start_sentinel: expected a whole number, found a number"),
    ('{"format":1,"tracks":[{},{"text":"' + "1" * 120 + '"}]}',
     "f.json:1: tracks[1].text: 122 characters with the sentinels; a track holds at most 121"),
    ('{"format":1,"tracks":[{"raw":"' + "a" * 512 + '"}]}',
     "f.json:1: tracks[0].raw: 256 bytes; a track holds at most 255"),
    ('{\n  "format": 1,\n  "tracks": [}\n', "f.json:3: syntax error: "),
    ("", "f.json:1: syntax error: "),
])
def test_refused_images_say_where(text, message):
    with pytest.raises(tolvex.CardImageError) as e:
        CardImage.loads(text, name="f.json")
    assert str(e.value) == message or (message.endswith(": ") and str(e.value).startswith(message))
    assert isinstance(e.value, ValueError)


def test_longest_track_texts_and_raw_streams_load():
    CardImage.loads('{"format":1,"tracks":[{},{"text":"' + "1" * 119 + '"}]}')
    CardImage.loads('{"format":1,"tracks":[{"raw":" ' + "aA " * 255 + '"}]}')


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
        # The same bits, up to the blank stripe behind them.
        back = dev.read_raw(timeout=5)
        assert [t.rstrip(b"\0") for t in back.tracks] == [t.rstrip(b"\0") for t in raw.tracks]
        # A text-only image is written as text.
        emu.control("blank")
        dev.write_image(image, verify=True, timeout=5)
        assert dev.read(timeout=5) == card
