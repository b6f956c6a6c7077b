"""The page of `tolvex serve` in a real headless Chromium, against the
emulator: read (text and raw, with the bit picture), write + verify (and a
mismatch the emulator makes), erase, cancel during a swipe wait, download
and upload of a card image, clone, an emulator fault shown in words. Each
main screen is saved as a screenshot in TOLVEX_ARTIFACTS."""

import glob
import json
import os
import re
import threading
import time

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

import serve_rig

PAN = "4000001234567899"
MASKED = "400000******7899"


@pytest.fixture(scope="module")
def page(rig):
    emu, server = rig
    downloads = os.path.join(serve_rig.artifacts_dir(), "downloads")
    os.makedirs(downloads, exist_ok=True)
    for f in glob.glob(os.path.join(downloads, "*")):
        os.remove(f)
    driver = serve_rig.chromium(downloads)
    driver.tolvex_downloads = downloads
    driver.get(server.url)
    wait(driver).until(lambda d: "EMU-2.00" in d.find_element(By.ID, "device-line").text)
    yield driver
    driver.quit()


@pytest.fixture(autouse=True)
def fresh_card(rig):
    """Every test starts with the sample card, no faults, no card lying on
    the reader."""
    emu, _ = rig
    emu.control("fault none")
    emu.control("card-present off")
    emu.control("card " + serve_rig.SAMPLE_CARD)
    yield


def wait(driver, seconds=20):
    return WebDriverWait(driver, seconds)


def shot(driver, name):
    driver.save_screenshot(os.path.join(serve_rig.artifacts_dir(), name + ".png"))


def screen(driver, name):
    driver.find_element(By.CSS_SELECTOR, f'#tabs button[data-screen="{name}"]').click()


def click(driver, element_id):
    wait(driver).until(EC.element_to_be_clickable((By.ID, element_id))).click()


def idle(driver):
    """Waits until no card action runs."""
    wait(driver).until(lambda d: "busy" not in d.find_element(By.TAG_NAME, "body").get_attribute("class"))


def message(driver):
    box = driver.find_element(By.ID, "message")
    return "" if box.get_attribute("hidden") is not None else box.text


def swipe_when_waiting(driver, emu, reads_before):
    """Waits for "Swipe a card…" with its elapsed time and for the read to
    have reached the device (`reads_before` reads had before the click), then
    swipes: a swipe before the read would find nothing waiting for it."""
    wait(driver).until(EC.visibility_of_element_located((By.ID, "swipe")))
    assert "Swipe" in driver.find_element(By.ID, "swipe-text").text
    serve_rig.wait_until("the read at the device",
                         lambda: emu.received().count("1b 72") > reads_before)
    emu.control("swipe")


def test_device_screen(page, rig):
    emu, server = rig
    assert page.find_element(By.ID, "info-model").text == "3"
    assert page.find_element(By.ID, "info-firmware").text == "EMU-2.00"
    assert page.find_element(By.ID, "info-port").text == emu.data_tty
    assert page.find_element(By.ID, "info-coercivity").text.startswith("high")
    options = [o.get_attribute("value") for o in page.find_elements(By.CSS_SELECTOR, "#device-list option")]
    assert "auto" in options
    click(page, "connect")  # reconnect to the port in use
    wait(page).until(lambda d: "EMU-2.00" in d.find_element(By.ID, "device-line").text)
    assert message(page) == ""
    shot(page, "device")


def test_the_token_leaves_the_address_bar(page, rig):
    """The page takes the token from the printed address once: the address
    bar and the history show the bare page, a reload in the tab still works,
    a new tab without the printed address has no token."""
    _, server = rig
    assert page.current_url == server.origin + "/"
    entries = page.execute_cdp_cmd("Page.getNavigationHistory", {})["entries"]
    assert entries and not [e["url"] for e in entries if server.token in e["url"]]
    page.refresh()
    wait(page).until(lambda d: "EMU-2.00" in d.find_element(By.ID, "device-line").text)
    assert page.current_url == server.origin + "/"
    first = page.current_window_handle
    page.switch_to.new_window("tab")
    try:
        page.get(server.origin + "/")
        wait(page).until(lambda d: "no token" in message(d))
        assert "EMU-2.00" not in page.find_element(By.ID, "device-line").text
    finally:
        page.close()
        page.switch_to.window(first)


def test_read_text_masks_the_account_number(page, rig):
    emu, _ = rig
    screen(page, "read")
    reads = emu.received().count("1b 72")
    click(page, "read-text")
    swipe_when_waiting(page, emu, reads)
    idle(page)
    tracks = page.find_elements(By.CSS_SELECTOR, "#read-result .track")
    assert len(tracks) == 3
    result = page.find_element(By.ID, "read-result").text
    assert MASKED in result and PAN not in result
    assert "SAMPLE/CARD" in result and "2912" in result and "Luhn check passes" in result
    shot(page, "read")
    page.find_element(By.ID, "reveal-pan").click()
    assert PAN in page.find_element(By.ID, "read-result").text
    assert "%B" + PAN + "^SAMPLE/CARD^2912101?" in page.find_element(By.ID, "read-result").text
    page.find_element(By.ID, "reveal-pan").click()
    assert PAN not in page.find_element(By.ID, "read-result").text


def test_raw_read_draws_the_bits_and_marks_faults(page, rig):
    emu, _ = rig
    screen(page, "read")
    emu.control("card-present on")
    click(page, "read-raw")
    idle(page)
    pictures = page.find_elements(By.CSS_SELECTOR, "#read-result .bits")
    assert len(pictures) == 3
    # Track 2: ";" + 16 digits + "=" + 7 digits + "?" and the LRC, 5 bits each.
    t2 = page.find_element(By.CSS_SELECTOR, '.bits[data-track="2"]')
    chars = t2.find_elements(By.CSS_SELECTOR, ".char:not(.after)")
    assert len(chars) == 27
    assert all(len(c.find_elements(By.CSS_SELECTOR, ".bit")) == 5 for c in chars)
    assert [c.find_element(By.CLASS_NAME, "glyph").text for c in chars[:3]] == [";", "4", "0"]
    assert "LRC checks out" in page.find_element(By.CSS_SELECTOR, '.track[data-track="2"]').text
    assert not page.find_elements(By.CSS_SELECTOR, ".bad-parity, .bad-lrc")
    shot(page, "read-raw")

    # Flip one bit of track 2's fourth character: its parity fails, and the
    # LRC no longer matches.
    status, _, data = rig[1].action("read", json.dumps({"raw": True}))
    # The server sends the masked views beside the whole ones.
    doc = json.loads(data)
    assert doc["tracks"][1]["iso"]["pan_masked"] == MASKED
    assert doc["tracks"][0]["text_masked"] == "%B" + MASKED + "^SAMPLE/CARD^2912101?"
    raw = doc["tracks"][1]["raw"]
    bits = "".join(f"{int(raw[i:i + 2], 16):08b}" for i in range(0, len(raw), 2))
    flipped = bits[:16] + ("1" if bits[16] == "0" else "0") + bits[17:]
    broken = "".join(f"{int(flipped[i:i + 8], 2):02x}" for i in range(0, len(flipped), 8))
    emu.control("raw 2 " + broken)
    click(page, "read-raw")
    idle(page)
    t2 = page.find_element(By.CSS_SELECTOR, '.bits[data-track="2"]')
    bad = t2.find_elements(By.CSS_SELECTOR, ".char.bad-parity")
    assert len(bad) == 1 and bad[0] == t2.find_elements(By.CSS_SELECTOR, ".char")[3]
    note = page.find_element(By.CSS_SELECTOR, '.track[data-track="2"] .bits-note').text
    assert "1 character with failed parity" in note and "LRC does not match" in note
    assert "read error" in page.find_element(By.CSS_SELECTOR, '.track[data-track="2"]').text
    shot(page, "read-raw-fault")


# Every text node, attribute and field value of the page, and each bit
# picture's bits in order (the page's whole text without the pictures,
# whose bits run into the glyphs beside them: they are read as bits).
DOM_STRINGS = """
const pictures = [...document.querySelectorAll(".bits")];
const page = document.documentElement.cloneNode(true);
page.querySelectorAll(".bits").forEach((b) => b.remove());
pictures.forEach((b) => { b.style.display = "none"; });
const out = [page.textContent, document.body.innerText];
pictures.forEach((b) => { b.style.display = ""; });
const walk = (n) => {
  if (n.nodeType === Node.TEXT_NODE) out.push(n.nodeValue);
  if (n.nodeType === Node.ELEMENT_NODE) {
    for (const a of n.attributes) out.push(a.value);
    if (typeof n.value === "string") out.push(n.value);
  }
  for (const c of n.childNodes) walk(c);
};
walk(document.documentElement);
const bits = [...document.querySelectorAll(".bits")].map(
  (b) => [...b.querySelectorAll(".bit")].map((x) => x.textContent).join(""));
const hex = [...document.querySelectorAll(".raw-hex")].map((h) => h.textContent);
return [out, bits, hex];
"""


def decodings(bits):
    """What a run of bits reads as in the 5- and 7-bit track formats, from
    each starting bit."""
    for width, offset in [(5, 48), (7, 32)]:
        for shift in range(width):
            chars = []
            for at in range(shift, len(bits) - width + 1, width):
                value = sum(int(bits[at + k]) << k for k in range(width - 1))
                chars.append(chr(value + offset))
            yield "".join(chars)


def account_number_leaks(driver, pans=(PAN,)):
    """Where the page holds a run of an account number longer than its
    shown first 6 or last 4: in any text or attribute, or in hex or bits
    that decode to it, read either way round (a card swiped backwards)."""
    runs = [pan[i:i + 7] for pan in pans for i in range(len(pan) - 6)]
    strings, pictures, hexes = driver.execute_script(DOM_STRINGS)
    leaks = []
    for text in strings:
        leaks += [f"{run!r} in {text[:60]!r}" for run in runs if run in text]
        for hex_run in re.findall(r"[0-9a-fA-F]{8,}", text):
            bits = "".join(f"{int(hex_run[i:i + 2], 16):08b}" for i in range(0, len(hex_run) - 1, 2))
            leaks += [f"hex {hex_run[:24]}... reads {run!r}" for d in decodings(bits) for run in runs if run in d]
    # The raw hex read the other way round too.
    for text in hexes:
        for hex_run in re.findall(r"[0-9a-fA-F]{8,}", text):
            bits = "".join(f"{int(hex_run[i:i + 2], 16):08b}" for i in range(0, len(hex_run) - 1, 2))
            leaks += [f"hex {hex_run[:24]}... read backwards reads {run!r}"
                      for d in decodings(bits[::-1]) for run in runs if run in d]
    for bits in pictures:
        for run_bits in re.findall(r"[01]+", bits):
            leaks += [f"bit picture reads {run!r}"
                      for d in [*decodings(run_bits), *decodings(run_bits[::-1])] for run in runs if run in d]
    return sorted(set(leaks))


def test_raw_read_masks_the_account_number_everywhere(page, rig):
    emu, _ = rig
    screen(page, "read")
    assert not page.find_element(By.ID, "reveal-pan").is_selected()
    emu.control("card-present on")
    click(page, "read-raw")
    idle(page)
    assert len(page.find_elements(By.CSS_SELECTOR, "#read-result .bits")) == 3
    assert account_number_leaks(page) == []
    assert page.find_elements(By.CSS_SELECTOR, ".char.masked")
    # Ticked, everything shows: the text, the picture's glyphs, the hex.
    page.find_element(By.ID, "reveal-pan").click()
    try:
        assert PAN in page.find_element(By.ID, "read-result").text
        assert not page.find_elements(By.CSS_SELECTOR, ".char.masked")
        assert account_number_leaks(page)
    finally:
        page.find_element(By.ID, "reveal-pan").click()
    assert account_number_leaks(page) == []


CARDS = os.path.join(serve_rig.ROOT, "tests", "data", "cards")


def test_raw_read_of_a_backward_swipe(page, rig):
    emu, _ = rig
    emu.control("card " + os.path.join(CARDS, "backward-swipe.json"))
    screen(page, "read")
    emu.control("card-present on")
    click(page, "read-raw")
    idle(page)
    track2 = page.find_element(By.CSS_SELECTOR, '.track[data-track="2"]')
    assert "Format found from the bits: 5-bit, odd parity, swiped backwards, LRC ok." in track2.text
    assert ";" + MASKED + "=2912101?" in track2.text
    assert account_number_leaks(page) == []
    # Redrawn as found: the bits reversed, from the start sentinel on.
    track2.find_element(By.CSS_SELECTOR, "button.found-view").click()
    t2 = page.find_element(By.CSS_SELECTOR, '.bits[data-track="2"]')
    chars = t2.find_elements(By.CSS_SELECTOR, ".char:not(.after)")
    assert len(chars) == 27
    assert [c.find_element(By.CLASS_NAME, "glyph").text for c in chars[:3]] == [";", "4", "0"]
    note = page.find_element(By.CSS_SELECTOR, '.track[data-track="2"] .bits-note').text
    assert "bits reversed (swiped backwards)" in note and "LRC checks out" in note
    assert not t2.find_elements(By.CSS_SELECTOR, ".bad-parity, .bad-lrc")
    assert account_number_leaks(page) == []
    shot(page, "read-raw-backward")
    page.find_element(By.CSS_SELECTOR, '.track[data-track="2"] button.found-view').click()
    assert "in track 2's ISO format" not in page.find_element(By.ID, "read-result").text


def test_raw_read_of_a_licence_hides_its_number_and_date_of_birth(page, rig):
    emu, _ = rig
    emu.control("card " + os.path.join(CARDS, "licence.json"))
    screen(page, "read")
    emu.control("card-present on")
    click(page, "read-raw")
    idle(page)
    result = page.find_element(By.ID, "read-result").text
    assert "driver's licence, track 3" in result and "Hair colour\nBRO" in result
    assert "Licence number\n**********" in result and "Date of birth\n********" in result
    strings, _, _ = page.execute_script(DOM_STRINGS)
    assert not [s for s in strings if "19900115" in s or "1234567890" in s]
    page.find_element(By.ID, "reveal-pan").click()
    try:
        assert "19900115" in page.find_element(By.ID, "read-result").text
    finally:
        page.find_element(By.ID, "reveal-pan").click()


@pytest.mark.parametrize("card, pans", [
    ("long-name.json", ["4000001234567899"]),  # a name too long for track 1's layout
    ("no-layout.json", ["5500000000000004", "4111111111111111"]),  # in no layout at all
])
def test_account_numbers_in_no_layout_are_masked_too(page, rig, card, pans):
    """Masked by content: in the text, the DOM, titles, hex and bits of a
    text and a raw read, until "Show account numbers" is ticked."""
    emu, _ = rig
    emu.control("card " + os.path.join(CARDS, card))
    screen(page, "read")
    for button in ["read-text", "read-raw"]:
        emu.control("card-present on")
        click(page, button)
        idle(page)
        assert account_number_leaks(page, pans) == [], button
        page.find_element(By.ID, "reveal-pan").click()
        try:
            assert all(p in page.find_element(By.ID, "read-result").text for p in pans), button
        finally:
            page.find_element(By.ID, "reveal-pan").click()


def test_write_form_checks_as_you_type(page):
    screen(page, "write")
    field = page.find_element(By.ID, "write-t2")
    field.clear()
    field.send_keys("12A4")
    check = page.find_element(By.ID, "write-t2-check").text
    assert "'A' (0x41) is not a character of track 2" in check
    assert not page.find_element(By.ID, "write").is_enabled()
    field.clear()
    field.send_keys("12?4")
    assert "sentinel" in page.find_element(By.ID, "write-t2-check").text
    t1 = page.find_element(By.ID, "write-t1")
    t1.send_keys("b" * 3)
    assert "is not a character of track 1" in page.find_element(By.ID, "write-t1-check").text
    t1.clear()
    field.clear()
    assert not page.find_element(By.ID, "write").is_enabled()


def test_write_and_verify_then_a_mismatch(page, rig):
    emu, server = rig
    screen(page, "write")
    for n, text in [(1, ""), (2, "5555444433332222=3012"), (3, "")]:
        f = page.find_element(By.ID, f"write-t{n}")
        f.clear()
        f.send_keys(text)
    emu.control("card-present on")
    click(page, "write")
    idle(page)
    assert page.find_element(By.ID, "write-result").text == "Written and verified."
    status, _, data = server.action("read")
    assert json.loads(data)["tracks"][1]["text"] == ";5555444433332222=3012?"
    shot(page, "write")

    emu.control("fault miswrite")
    click(page, "write")
    idle(page)
    # What was written and read is card data: masked in the message and the
    # table as in a read, whole once "Show account numbers" is ticked.
    assert message(page) == ('Verify failed: track 2 reads ";155544******2222=3012?", '
                             'expected ";555544******2222=3012?"')
    rows = page.find_elements(By.CSS_SELECTOR, "#write-result table.mismatches tr")
    assert len(rows) == 2  # the heading and track 2
    assert rows[1].find_elements(By.TAG_NAME, "td")[1].text == ";555544******2222=3012?"
    assert page.find_elements(By.CSS_SELECTOR, "#write-result .diff")
    shown = page.execute_script(
        'return ["write-result", "message"].map((id) => document.getElementById(id).outerHTML).join("")')
    assert "444433" not in shown  # the digits masked, in text and attributes
    shot(page, "write-mismatch")
    # Ticked (on the read screen), the table and the message show them whole.
    screen(page, "read")
    page.find_element(By.ID, "reveal-pan").click()
    screen(page, "write")
    try:
        assert message(page) == ('Verify failed: track 2 reads ";1555444433332222=3012?", '
                                 'expected ";5555444433332222=3012?"')
        rows = page.find_elements(By.CSS_SELECTOR, "#write-result table.mismatches tr")
        assert rows[1].find_elements(By.TAG_NAME, "td")[1].text == ";5555444433332222=3012?"
    finally:
        screen(page, "read")
        page.find_element(By.ID, "reveal-pan").click()


def test_erase_chosen_tracks(page, rig):
    emu, server = rig
    screen(page, "erase")
    for n, on in [(1, True), (2, False), (3, True)]:
        box = page.find_element(By.ID, f"erase-t{n}")
        if box.is_selected() != on:
            box.click()
    if not page.find_element(By.ID, "erase-verify").is_selected():
        page.find_element(By.ID, "erase-verify").click()
    emu.control("card-present on")
    click(page, "erase")
    idle(page)
    assert page.find_element(By.ID, "erase-result").text == "Erased tracks 1, 3 and verified."
    tracks = json.loads(server.action("read")[2])["tracks"]
    assert [t["blank"] for t in tracks] == [True, False, True]
    shot(page, "erase")


def test_settings_with_named_values(page, rig):
    screen(page, "erase")
    page.find_element(By.CSS_SELECTOR, '#set-coercivity option[value="low"]').click()
    page.find_element(By.CSS_SELECTOR, 'button[data-set="coercivity"]').click()
    wait(page).until(lambda d: d.find_element(By.ID, "set-result").text == "Coercivity set to low.")
    wait(page).until(lambda d: d.find_element(By.ID, "info-coercivity").get_attribute("textContent").startswith("low"))
    page.find_element(By.CSS_SELECTOR, '#set-coercivity option[value="high"]').click()
    page.find_element(By.CSS_SELECTOR, 'button[data-set="coercivity"]').click()
    wait(page).until(lambda d: d.find_element(By.ID, "set-result").text == "Coercivity set to high.")
    page.find_element(By.CSS_SELECTOR, '#set-bpi option[value="75"]').click()
    page.find_element(By.CSS_SELECTOR, 'button[data-set="bpi"]').click()
    wait(page).until(lambda d: "75 bits per inch" in d.find_element(By.ID, "set-result").text)
    shot(page, "settings")


def test_cancel_during_a_swipe_wait(page, rig):
    emu, _ = rig
    screen(page, "read")
    click(page, "read-text")
    wait(page).until(EC.visibility_of_element_located((By.ID, "swipe")))
    # The elapsed time counts while the page waits.
    wait(page).until(lambda d: float(d.find_element(By.ID, "elapsed").text.split()[0]) >= 0.5)
    shot(page, "swipe-wait")
    page.find_element(By.ID, "cancel").click()
    idle(page)
    assert message(page) == "Cancelled: interrupted; the device was reset"
    # ESC "a", the reset, went out before the answer; the emulator logs it once read.
    serve_rig.wait_until("the reset", lambda: emu.received()[-1] == "1b 61")
    assert page.find_element(By.ID, "read-result").text == ""


def test_back_up_and_restore_a_card_image(page, rig):
    emu, server = rig
    screen(page, "backup")
    emu.control("card-present on")
    click(page, "backup")
    idle(page)
    assert "downloaded" in page.find_element(By.ID, "backup-result").text
    # The one thing the page gives out with account numbers in full says so.
    assert "account numbers unmasked" in page.find_element(By.ID, "backup-note").text
    files = serve_rig.wait_until("the download", lambda: [
        f for f in glob.glob(os.path.join(page.tolvex_downloads, "card-*.json"))])
    time.sleep(0.2)  # the browser renames the file once written
    files = glob.glob(os.path.join(page.tolvex_downloads, "card-*.json"))
    image = json.load(open(files[0]))
    assert image["format"] == 1 and image["coercivity"] == "high"
    assert image["tracks"][1]["text"] == ";" + PAN + "=2912101?"
    assert all("raw" in t for t in image["tracks"])
    shot(page, "backup")

    emu.control("blank")
    page.find_element(By.ID, "restore-file").send_keys(files[0])
    click(page, "restore")
    idle(page)
    assert page.find_element(By.ID, "restore-result").text.endswith("written and verified.")
    tracks = json.loads(server.action("read")[2])["tracks"]
    assert [t["text"] for t in tracks] == [t["text"] for t in image["tracks"]]

    # A refused image: the words name the file, the line and the key.
    bad = os.path.join(page.tolvex_downloads, "bad-image.json")
    with open(bad, "w") as f:
        f.write('{\n  "format": 1,\n  "coercivty": "high",\n  "tracks": []\n}\n')
    page.find_element(By.ID, "restore-file").send_keys(bad)
    click(page, "restore")
    idle(page)
    assert message(page).startswith('Not done: bad-image.json:3: coercivty: unknown key "coercivty"')
    shot(page, "restore-refused")


def test_clone_counts_the_copies(page, rig):
    emu, server = rig
    screen(page, "clone")
    emu.control("card-present on")
    click(page, "clone-master")
    idle(page)
    assert "Master read" in page.find_element(By.ID, "clone-result").text
    emu.control("card-present off")
    emu.control("blank")
    # Blank cards come one after another: swipes until two copies are done.
    stop = threading.Event()

    def swiper():
        while not stop.is_set():
            emu.control("swipe")
            time.sleep(0.1)

    click(page, "clone-start")
    t = threading.Thread(target=swiper)
    t.start()
    try:
        wait(page).until(lambda d: int(d.find_element(By.ID, "clone-count").text) >= 2)
    finally:
        stop.set()
        t.join()
    shot(page, "clone")
    page.find_element(By.ID, "cancel").click()
    idle(page)
    assert int(page.find_element(By.ID, "clone-count").text) >= 2
    assert message(page).startswith("Cancelled")
    emu.control("card-present on")
    tracks = json.loads(server.action("read")[2])["tracks"]
    assert tracks[1]["text"] == ";" + PAN + "=2912101?"  # the copy holds the master's tracks


def test_a_device_fault_in_words(page, rig):
    emu, _ = rig
    screen(page, "read")
    emu.control("card-present on")
    emu.control("fault status")
    click(page, "read-text")
    idle(page)
    text = message(page)
    assert text == "Device error: read: 4 MSR_ERR_STATUS: the device reported a failed read"
    shot(page, "device-fault")


ATTACK_PAGE = """<!DOCTYPE html><html><body>
<form id="f" method="POST" action="http://127.0.0.1:{port}/api/x" enctype="text/plain">
<input name="POST /api/erase HTTP/1.1&#13;&#10;X-Pad: a" value="b"></form>
<script>document.getElementById("f").submit();</script></body></html>"""


def test_another_site_cannot_turn_the_next_click_into_an_erase(rig, tmp_path):
    """A page of another site (evil.test, resolved to this machine) submits
    a form whose body is the start of an erase; the user's next click on
    Read, on the connection the browser kept, reads."""
    import http.server

    emu, server = rig

    class Attacker(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = ATTACK_PAGE.format(port=server.port).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    attacker = http.server.HTTPServer(("127.0.0.1", 0), Attacker)
    threading.Thread(target=attacker.serve_forever, daemon=True).start()
    driver = serve_rig.chromium(str(tmp_path), ["--host-resolver-rules=MAP evil.test 127.0.0.1"])
    try:
        driver.get(server.url)
        wait(driver).until(lambda d: "EMU-2.00" in d.find_element(By.ID, "device-line").text)
        mine = driver.current_window_handle
        before = emu.received()
        driver.switch_to.new_window("tab")
        driver.get(f"http://evil.test:{attacker.server_port}/")
        wait(driver).until(lambda d: d.current_url.startswith(server.origin))
        wait(driver).until(lambda d: "refused" in d.find_element(By.TAG_NAME, "body").text)
        driver.switch_to.window(mine)
        screen(driver, "read")
        emu.control("card-present on")
        click(driver, "read-text")
        idle(driver)
        result = driver.find_element(By.ID, "read-result").text
        sent = emu.received()[len(before):]
        assert not [b for b in sent if b.startswith("1b 63")], f"an erase reached the device: {sent}"
        assert MASKED in result, result
    finally:
        driver.quit()
        attacker.shutdown()
