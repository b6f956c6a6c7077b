"""The page of `tolvex serve` for keyboard and screen-reader users, in
headless Chromium against the emulator: axe-core (from npm, loaded by this
test into the page; the page itself loads nothing from npm) on every
screen in the light and the dark colour scheme; a read, a cancelled swipe
wait and the screens used by key presses alone; what the live region says;
and a 390 px wide window without horizontal scrolling."""

import json
import os

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import serve_rig
from test_page import click, idle, message, screen, shot, wait

AXE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node_modules", "axe-core", "axe.min.js")

# Each screen as axe sees it: its name, the tab, what makes it show its
# results (a read, a mismatch table, ...).
SCREENS = ["device", "read", "read-raw", "write", "erase", "backup", "clone"]
AXE_SCREENS = SCREENS + ["swipe-wait"]


@pytest.fixture(scope="module")
def page(rig):
    emu, server = rig
    downloads = os.path.join(serve_rig.artifacts_dir(), "downloads")
    os.makedirs(downloads, exist_ok=True)
    driver = serve_rig.chromium(downloads)
    driver.get(server.url)
    wait(driver).until(lambda d: "EMU-2.00" in d.find_element(By.ID, "device-line").text)
    yield driver
    driver.quit()


@pytest.fixture(autouse=True)
def fresh_card(rig):
    emu, _ = rig
    emu.control("fault none")
    emu.control("card-present off")
    emu.control("card " + serve_rig.SAMPLE_CARD)


def scheme(driver, name):
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                           {"features": [{"name": "prefers-color-scheme", "value": name}]})


def show(driver, emu, name):
    """Brings up a screen with something in its results ("swipe-wait": the
    read screen waiting for a swipe, to be cancelled)."""
    if name == "swipe-wait":
        screen(driver, "read")
        click(driver, "read-text")
        wait(driver).until(lambda d: d.find_element(By.ID, "swipe").is_displayed())
        return
    screen(driver, "read" if name == "read-raw" else name)
    if name in ("read", "read-raw"):
        emu.control("card-present on")
        click(driver, "read-raw" if name == "read-raw" else "read-text")
        idle(driver)
        emu.control("card-present off")


def axe_violations(driver):
    if not os.path.exists(AXE):
        if os.environ.get("CI"):
            raise AssertionError(f"{AXE} is missing: run npm ci in tests/serve")
        pytest.skip("axe-core is not installed (npm ci in tests/serve)")
    with open(AXE) as f:
        driver.execute_script(f.read() + "\nwindow.axe = axe;")
    return driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        axe.run(document, { resultTypes: ["violations"] })
          .then((r) => done(r.violations.map((v) => ({ id: v.id, impact: v.impact,
                                                      nodes: v.nodes.map((n) => n.target.join(" ")) }))))
          .catch((e) => done([{ id: "axe failed", impact: "critical", nodes: [String(e)] }]));
    """)


def test_axe_on_every_screen_light_and_dark(page, rig):
    emu, _ = rig
    page.set_script_timeout(60)
    results = {}
    try:
        for colours in ["light", "dark"]:
            scheme(page, colours)
            for name in AXE_SCREENS:
                show(page, emu, name)
                found = axe_violations(page)
                results[f"{name} ({colours})"] = found
                if colours == "dark":
                    shot(page, "dark-" + name)
                if name == "swipe-wait":
                    click(page, "cancel")
                    idle(page)
    finally:
        scheme(page, "light")
    lines = []
    for where, found in results.items():
        words = ", ".join(f"{v['id']} ({v['impact']}, {len(v['nodes'])})" for v in found) or "no violations"
        lines.append(f"{where}: {words}")
    with open(os.path.join(serve_rig.artifacts_dir(), "axe-results.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    bad = {w: [v for v in found if v["impact"] in ("serious", "critical")] for w, found in results.items()}
    bad = {w: v for w, v in bad.items() if v}
    assert not bad, json.dumps(bad, indent=1)


def keys(driver, *sequence):
    ActionChains(driver).send_keys(*sequence).perform()


def tab_to(driver, element_id, limit=60):
    """Presses Tab until the element has the focus (bounded), and checks
    that the focus shows."""
    for _ in range(limit):
        keys(driver, Keys.TAB)
        focused = driver.switch_to.active_element
        if focused.get_attribute("id") == element_id or focused.get_attribute("data-screen") == element_id:
            outline = driver.execute_script(
                "const s = getComputedStyle(document.activeElement); return [s.outlineStyle, s.outlineWidth];")
            assert outline[0] != "none" and outline[1] != "0px", f"{element_id}: no visible focus {outline}"
            return focused
    raise AssertionError(f"Tab never reached {element_id}")


def announced(driver):
    return driver.find_element(By.ID, "announce").get_attribute("textContent")


def test_keyboard_alone(page, rig):
    emu, server = rig
    # From the top of the page, as a keyboard user arrives.
    page.get(server.origin + "/")
    wait(page).until(lambda d: "EMU-2.00" in d.find_element(By.ID, "device-line").text)
    page.find_element(By.TAG_NAME, "body").click()
    tab_to(page, "read")
    keys(page, Keys.ENTER)
    assert page.find_element(By.ID, "screen-read").is_displayed()
    assert page.find_element(By.CSS_SELECTOR, '#tabs [data-screen="read"]').get_attribute("aria-pressed") == "true"

    # Space starts a read; the prompt is said and Escape cancels the wait.
    tab_to(page, "read-text")
    keys(page, Keys.SPACE)
    wait(page).until(lambda d: d.find_element(By.ID, "swipe").is_displayed())
    wait(page).until(lambda d: "Swipe a card" in announced(d))
    assert page.switch_to.active_element.get_attribute("id") == "cancel"
    keys(page, Keys.ESCAPE)
    idle(page)
    assert message(page).startswith("Cancelled")
    wait(page).until(lambda d: announced(d).startswith("Cancelled"))
    # The focus is back where the user was.
    assert page.switch_to.active_element.get_attribute("id") == "read-text"

    # Enter reads a card; the result is said.
    emu.control("card-present on")
    keys(page, Keys.ENTER)
    idle(page)
    wait(page).until(lambda d: announced(d).startswith("Card read: tracks 1, 2, 3"))
    assert "400000******7899" in page.find_element(By.ID, "read-result").text
    # Space ticks the box that shows account numbers.
    tab_to(page, "reveal-pan")
    keys(page, Keys.SPACE)
    assert "4000001234567899" in page.find_element(By.ID, "read-result").text
    keys(page, Keys.SPACE)

    # A setting, by keys alone: its result is said.
    keys(page, Keys.SHIFT + Keys.TAB)
    tab_to(page, "erase")  # the "Erase & settings" tab
    keys(page, Keys.ENTER)
    tab_to(page, "set-coercivity")
    keys(page, Keys.ARROW_DOWN)  # low
    keys(page, Keys.TAB, Keys.ENTER)
    wait(page).until(lambda d: announced(d) == "Coercivity set to low.")
    tab_to(page, "set-coercivity")
    keys(page, Keys.ARROW_UP)
    keys(page, Keys.TAB, Keys.SPACE)
    wait(page).until(lambda d: announced(d) == "Coercivity set to high.")

    # An error is said too.
    emu.control("fault status")
    screen(page, "read")
    tab_to(page, "read-text")
    keys(page, Keys.ENTER)
    idle(page)
    wait(page).until(lambda d: announced(d).startswith("Device error"))


def test_narrow_window_needs_no_sideways_scrolling(page, rig):
    emu, _ = rig
    page.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                         {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
    try:
        wide = {}
        for name in SCREENS:
            show(page, emu, name)
            width = page.execute_script(
                "return [document.documentElement.scrollWidth, document.documentElement.clientWidth];")
            if width[0] > width[1]:
                wide[name] = width
            shot(page, "narrow-" + name)
        assert not wide, wide
    finally:
        page.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
