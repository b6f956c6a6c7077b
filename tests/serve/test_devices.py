"""The readers present, live (POST /api/devices, a long poll): the list the
library's watch keeps, with each device's stable id, behind the token like
every action; a poll with nothing new is held a few seconds, then answered;
and the page's Device screen shows the list without a reload. (Readers
that come and go are the VM tests' part: none do on this machine.)"""

import json
import subprocess
import time

from selenium.webdriver.common.by import By

import serve_rig
from test_page import page, wait  # noqa: F401  (the module's page fixture)


def listed():
    command = serve_rig.os.environ["TOLVEX_SERVE_COMMAND"].split()[:-1]  # the tolvex program
    out = subprocess.run(command + ["list", "--json"], capture_output=True, text=True, check=True)
    return [d["name"] for d in json.loads(out.stdout)["devices"]]


def test_the_list_follows_the_watch_behind_the_token(rig):
    _, server = rig
    status, _, body = server.action("devices", '{"after": 0}')
    assert status == 200
    doc = json.loads(body)
    assert doc["ok"] and doc["command"] == "devices" and doc["watching"]
    assert [d["name"] for d in doc["devices"]] == listed()
    assert all(d["id"] for d in doc["devices"])
    assert doc["events"] == []

    # Nothing new after the last event: held, then answered the same.
    start = time.monotonic()
    status, _, body = server.action("devices", json.dumps({"after": doc["seq"]}))
    held = time.monotonic() - start
    assert status == 200 and 2.0 < held < 10.0, held
    assert json.loads(body)["devices"] == doc["devices"]

    # Without the token, or from another origin: refused like every action.
    status, _, _ = server.request("POST", "/api/devices", {"Content-Type": "application/json"}, "{}")
    assert status == 403
    status, _, _ = server.request("POST", "/api/devices", {
        "X-Tolvex-Token": server.token, "Origin": "http://example.com",
        "Content-Type": "application/json"}, "{}")
    assert status == 403


def test_the_page_shows_the_readers_present(page, rig):  # noqa: F811
    names = listed()
    want = names if names else ["No reader or serial port present"]
    wait(page).until(lambda d: [li.text.split(" — ")[0].split(" (serial")[0]
                                for li in d.find_elements(By.CSS_SELECTOR, "#readers-present li")] == want)
