"""Card images: the JSON documents of the tolvex tool, and through the emulator."""

from __future__ import annotations

import json
import os
import stat

import pytest

import tolvex
from tolvex import CardImage, TrackFormat, TrackImage
from conftest import SAMPLE, SHARED_DATA, shared_table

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


@pytest.mark.skipif(os.name != "posix", reason="file modes")
def test_a_saved_image_is_its_owners_only_and_replaces_the_file_whole(tmp_path):
    path = tmp_path / "card.json"
    path.write_text("old")
    path.chmod(0o644)
    CardImage(tuple(TrackImage(t) for t in SAMPLE)).save(str(path))
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert CardImage.load(str(path)).tracks[1].text == SAMPLE[1]
    assert [p.name for p in tmp_path.iterdir()] == ["card.json"]


def test_texts_and_bits_of_an_image():
    image = CardImage.loads(json.dumps({"format": 1, "tracks": [{"text": t} for t in SAMPLE]}))
    assert image.to_card().tracks == SAMPLE
    assert image.to_raw().decode().tracks == SAMPLE
    raw_only = CardImage.from_card(None, image.to_raw())
    assert raw_only.to_card().tracks == SAMPLE


def expected_image(want: dict) -> CardImage:
    """A case of the shared table as the image the package gives."""
    def track(t):
        if t is None:
            return TrackImage()
        f = t["format"]
        return TrackImage(t["text"], None if t["raw"] is None else bytes.fromhex(t["raw"]),
                          None if f is None else TrackFormat(**f))
    return CardImage(tuple(track(t) for t in want["tracks"]), want["coercivity"],
                     want["description"] or None)


# The shared tables: what a document holds once read and the document the
# writer makes of it; the documents refused, with their exact messages.
@pytest.mark.parametrize("case", shared_table("card_images/accepted.json")["accepted"])
def test_what_an_image_holds(case):
    if "file" in case:
        image = CardImage.load(str(SHARED_DATA / "card_images" / case["file"]))
    else:
        image = CardImage.loads(case["document"])
    assert image == expected_image(case["image"])
    assert image.dumps() == case["written"]
    assert CardImage.loads(image.dumps()) == image


@pytest.mark.parametrize("case", shared_table("card_images/refused.json")["refused"])
def test_refused_images_say_where(case):
    with pytest.raises(tolvex.CardImageError) as e:
        CardImage.loads(case["document"], name="f.json")
    assert str(e.value) == case["message"]
    assert isinstance(e.value, ValueError)


def test_images_that_cannot_be_written():
    with pytest.raises(ValueError, match="track 1: '~' \\(0x7E\\) is not a character"):
        CardImage((TrackImage("%~?"),)).dumps()
    with pytest.raises(ValueError, match="at most 1023 bytes"):
        CardImage(description="x" * 1024).dumps()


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
