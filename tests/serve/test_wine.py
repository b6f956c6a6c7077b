"""tolvex.exe serve under Wine, on a COM port mapped to the emulator: it
serves the page, and the page reads the card in headless Chromium."""

import os

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

import serve_rig


def test_page_and_a_read_under_wine(rig):
    emu, s = rig
    status, headers, body = s.request("GET", "/?token=" + s.token)
    assert status == 200 and "default-src 'none'" in headers["content-security-policy"]
    assert s.token.encode() not in body
    assert s.request("GET", "/app.js?token=" + "0" * 32)[0] == 403

    downloads = os.path.join(serve_rig.artifacts_dir(), "downloads")
    os.makedirs(downloads, exist_ok=True)
    driver = serve_rig.chromium(downloads)
    try:
        driver.get(s.url)
        wait = WebDriverWait(driver, 60)
        wait.until(lambda d: "EMU-2.00" in d.find_element(By.ID, "device-line").text)
        assert driver.find_element(By.ID, "info-port").text == "COM" + os.environ["TOLVEX_SERVE_COM"]
        driver.find_element(By.CSS_SELECTOR, '#tabs button[data-screen="read"]').click()
        reads = emu.received().count("1b 72")
        driver.find_element(By.ID, "read-text").click()
        wait.until(EC.visibility_of_element_located((By.ID, "swipe")))
        # The page shows its prompt as it asks; a swipe before the read has
        # reached the device would find nothing waiting for it.
        serve_rig.wait_until("the read at the device", lambda: emu.received().count("1b 72") > reads,
                             timeout=60)
        emu.control("swipe")
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#read-result .track")) == 3)
        text = driver.find_element(By.ID, "read-result").text
        assert "400000******7899" in text and "SAMPLE/CARD" in text
        driver.save_screenshot(os.path.join(serve_rig.artifacts_dir(), "wine-read.png"))
    finally:
        driver.quit()
