"""Two tabs of the page in one headless Chromium, against two emulators:
each tab picks its reader from the page, both wait for a swipe at once and
each reads its own card; a tab that picks the reader another tab is busy
with gets the busy message, and the reader is never driven twice at once."""

import json
import os
import tempfile

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC

import serve_rig
from test_page import click, idle, message, screen, wait

OTHER_TRACK3 = ";5550123?"


@pytest.fixture(scope="module")
def other():
    """A second emulator, holding a card of its own."""
    work = tempfile.mkdtemp(prefix="tolvex-serve-other-")
    card = os.path.join(work, "card.json")
    with open(card, "w") as f:
        json.dump({"format": 1, "tracks": [None, None, {"text": OTHER_TRACK3}]}, f)
    emu = serve_rig.Emulator(work, card)
    yield emu
    emu.stop()


@pytest.fixture(scope="module")
def tabs(rig):
    _, server = rig
    driver = serve_rig.page_on(server, "downloads-tabs")
    first = driver.current_window_handle
    driver.switch_to.new_window("tab")
    driver.get(server.url)
    wait(driver).until(lambda d: "EMU-2.00" in d.find_element(By.ID, "device-line").text)
    second = driver.current_window_handle
    yield driver, first, second
    driver.quit()


def connect(driver, port):
    screen(driver, "device")
    field = driver.find_element(By.ID, "port-name")
    field.clear()
    field.send_keys(port)
    click(driver, "connect")
    idle(driver)


def waiting(driver):
    wait(driver).until(EC.visibility_of_element_located((By.ID, "swipe")))


def test_the_list_holds_the_ports_open_here(rig):
    emu, server = rig
    # A pseudo-terminal is not a port the system lists: the page adds it, as
    # open in this tab (requests without a tab are one tab of their own).
    devices = json.loads(server.action("list")[2])["devices"]
    added = [d for d in devices if d["name"] == emu.data_tty]
    assert len(added) == 1 and added[0]["in_use"] == "this tab", devices
    assert [added[0][k] for k in ("description", "hardware_id", "serial_number", "vendor_id")] == \
        ["", "", "", None]


def test_two_tabs_read_two_readers_at_once(tabs, rig, other):
    emu, _ = rig
    driver, first, second = tabs
    emu.control("card-present off")
    other.control("card-present off")
    driver.switch_to.window(second)
    connect(driver, other.data_tty)
    assert driver.find_element(By.ID, "info-port").text == other.data_tty
    # The list shows the first tab's reader as open there.
    click(driver, "refresh")
    options = "return [...document.querySelectorAll('#device-list option')].map((o) => o.textContent)"
    wait(driver).until(lambda d: f"{emu.data_tty} (open in another tab)" in d.execute_script(options))

    # Both tabs wait for a swipe at the same time, each on its reader.
    asked = (emu.received().count("1b 72"), other.received().count("1b 72"))
    driver.switch_to.window(first)
    screen(driver, "read")
    click(driver, "read-text")
    waiting(driver)
    driver.switch_to.window(second)
    screen(driver, "read")
    click(driver, "read-text")
    waiting(driver)
    serve_rig.wait_until("both reads", lambda: emu.received().count("1b 72") > asked[0] and
                         other.received().count("1b 72") > asked[1])
    other.control("swipe")
    idle(driver)
    assert OTHER_TRACK3 in driver.find_element(By.ID, "read-result").text
    emu.control("swipe")
    driver.switch_to.window(first)
    idle(driver)
    result = driver.find_element(By.ID, "read-result").text
    assert "SAMPLE/CARD" in result and OTHER_TRACK3 not in result


def test_a_reader_busy_in_one_tab_is_refused_to_the_other(tabs, rig, other):
    emu, _ = rig
    driver, first, second = tabs
    emu.control("card-present off")
    asked = emu.received().count("1b 72")
    driver.switch_to.window(first)
    screen(driver, "read")
    click(driver, "read-text")
    waiting(driver)
    serve_rig.wait_until("the read", lambda: emu.received().count("1b 72") > asked)
    sent = len(emu.received())

    driver.switch_to.window(second)
    connect(driver, emu.data_tty)
    assert message(driver).startswith("Busy: the reader " + emu.data_tty + " is busy with another tab's")
    # The first tab's wait had the reader alone: nothing else reached it.
    assert len(emu.received()) == sent

    driver.switch_to.window(first)
    driver.find_element(By.ID, "cancel").click()
    idle(driver)
    assert message(driver) == "Cancelled: interrupted; the device was reset"
    # Free again, the reader serves the second tab.
    driver.switch_to.window(second)
    connect(driver, emu.data_tty)
    # The device screen shows the reader once its answer is in (the page
    # asks for it after the connect; a slow build takes longer).
    wait(driver).until(lambda d: d.find_element(By.ID, "info-port").text == emu.data_tty)
    assert message(driver) == ""
