"""The security rules of `tolvex serve` as a table of HTTP requests: each is
refused with its status, carries no CORS header, and reaches nothing of the
device (the emulator's trace of what it received does not grow)."""

import json
import os
import re
import socket
import subprocess
import threading
import time

import pytest

import serve_rig

ERASE_ALL = json.dumps({"tracks": [1, 2, 3]})


def test_refused_requests_reach_nothing(rig):
    emu, s = rig
    good = {"X-Tolvex-Token": s.token, "Origin": s.origin, "Content-Type": "application/json"}
    own_host = f"{s.host}:{s.port}"

    def but(**changes):
        h = dict(good)
        for k, v in changes.items():
            k = k.replace("_", "-")
            if v is None:
                h.pop(k, None)
            else:
                h[k] = v
        return h

    table = [
        # what, method, path, headers, body, Host, status
        ("page with a wrong token", "GET", "/?token=" + "0" * 32, {}, None, None, 403),
        ("script with a wrong token", "GET", "/app.js?token=" + "0" * 32, {}, None, None, 403),
        ("action without token", "POST", "/api/erase", but(X_Tolvex_Token=None), ERASE_ALL, None, 403),
        ("action with a wrong token", "POST", "/api/erase", but(X_Tolvex_Token="f" * 32), ERASE_ALL, None, 403),
        ("action with the token cut short", "POST", "/api/erase", but(X_Tolvex_Token=s.token[:-1]), ERASE_ALL, None, 403),
        ("action with the token in the query", "POST", "/api/erase?token=" + s.token, but(X_Tolvex_Token=None),
         ERASE_ALL, None, 403),
        ("rebinding: foreign Host", "POST", "/api/erase", good, ERASE_ALL, f"evil.example:{s.port}", 403),
        ("rebinding: page under a foreign Host", "GET", "/?token=" + s.token, {}, None, "evil.example", 403),
        ("Host without the port", "POST", "/api/erase", good, ERASE_ALL, s.host, 403),
        ("no Host", "POST", "/api/erase", good, ERASE_ALL, False, 403),
        ("foreign Origin", "POST", "/api/erase", but(Origin="http://evil.example"), ERASE_ALL, None, 403),
        ("null Origin", "POST", "/api/write", but(Origin="null"), '{"tracks":["","1",""]}', None, 403),
        ("no Origin", "POST", "/api/erase", but(Origin=None), ERASE_ALL, None, 403),
        ("GET on an action", "GET", "/api/erase", {"X-Tolvex-Token": s.token}, None, None, 405),
        ("GET on a read", "GET", "/api/read", {"X-Tolvex-Token": s.token, "Origin": s.origin}, None, None, 405),
        ("preflight", "OPTIONS", "/api/erase", {"Origin": "http://evil.example",
                                                "Access-Control-Request-Method": "POST"}, None, None, 403),
        ("preflight with the token", "OPTIONS", "/api/erase", {"X-Tolvex-Token": s.token, "Origin": s.origin},
         None, None, 405),
        ("form post (text/plain)", "POST", "/api/erase", but(Content_Type="text/plain"), ERASE_ALL, None, 415),
        # Refused on its Content-Length alone (sending the body too would race
        # the server's close against the client's send).
        ("oversized body", "POST", "/api/write", but(Content_Length="70000"), None, None, 413),
        ("unknown file", "GET", "/secret.txt?token=" + s.token, {}, None, None, 404),
        ("path outside the page", "GET", "/../../etc/passwd?token=" + s.token, {}, None, None, None),
    ]
    before = emu.received()
    failures = []
    for what, method, path, headers, body, host, status in table:
        got, h, data = s.request(method, path, headers, body, host=host)
        wanted = status if status is not None else (got if got in (400, 403, 404) else "400, 403 or 404")
        if got != wanted:
            failures.append(f"{what}: {got}, wanted {wanted} ({data[:120]!r})")
        cors = [k for k in h if k.startswith("access-control-")]
        if cors:
            failures.append(f"{what}: CORS headers {cors}")
        if s.token.encode() in data:
            failures.append(f"{what}: the answer holds the token")
        if emu.received() != before:
            failures.append(f"{what}: reached the device: {emu.received()[len(before):]}")
            before = emu.received()
    assert not failures, "\n".join(failures)

    # The same action as the page sends it does reach the device: the trace
    # above would have shown a leak.
    status, _, data = s.action("info")
    assert status == 200 and json.loads(data)["ok"], data
    assert len(emu.received()) > len(before)


def test_page_headers(rig):
    _, s = rig
    status, h, body = s.request("GET", "/?token=" + s.token)
    assert status == 200
    csp = h["content-security-policy"]
    for rule in ["default-src 'none'", "script-src 'self'", "connect-src 'self'", "frame-ancestors 'none'"]:
        assert rule in csp
    assert "unsafe-inline" not in csp and "unsafe-eval" not in csp
    assert h["x-content-type-options"] == "nosniff"
    assert h["referrer-policy"] == "no-referrer"
    assert h["x-frame-options"] == "DENY"
    assert not [k for k in h if k.startswith("access-control-")]
    # The page's scripts and style are its own files, none inline; the page
    # and its files hold no secret, and are served without the token.
    assert b"<script>" not in body and b"style=" not in body
    assert s.token.encode() not in body
    for path in ["/", "/index.html", "/app.js", "/bits.js", "/style.css"]:
        status, _, data = s.request("GET", path)
        assert status == 200 and s.token.encode() not in data, path


@pytest.mark.parametrize("action,body", [
    ("read", json.dumps({"raw": True})),
    ("dump", "{}"),
])
def test_no_account_number_in_the_log(rig, action, body):
    emu, s = rig
    emu.control("card-present on")
    try:
        status, _, data = s.action(action, body)
    finally:
        emu.control("card-present off")
    assert status == 200 and json.loads(data)["ok"], data
    log = s.log_text()
    assert f"POST /api/{action} 200" in log
    assert "4000001234567899" not in log and s.token not in log


def test_the_log_cannot_be_written_into(rig):
    """A foreign page's path cannot forge log lines or codes; a token put in
    the path is not logged; each line is method, route name, status."""
    _, s = rig
    forged = "/%0atolvex%20serve:%20POST%20/api/write%20200%0a%1b%5b2J%1b%5b31mred"
    for path in [forged, "/%3Ftoken=" + s.token, "/x;token=" + s.token, "/app.js;token=" + s.token,
                 "/api/write%0a%1b%5b2J"]:
        s.request("GET", path)
    s.request("POST", forged, {"Origin": "http://evil.example", "Content-Type": "text/plain"}, "x")
    log = s.log_text()
    assert "POST /api/write 200" not in log
    assert s.token not in log
    assert not [c for c in log if ord(c) < 32 and c != "\n" or ord(c) == 127]
    line = re.compile(r"tolvex serve: (GET|HEAD|POST|PUT|DELETE|OPTIONS|PATCH|\(other method\)) "
                      r"(/|/[a-z]+\.[a-z]+|/api/[a-z]+|\(no such page\)|\(no such action\)) (\d{3}|\(none\))")
    odd = [l for l in log.splitlines() if not line.fullmatch(l)]
    assert not odd, odd


def test_busy_while_a_swipe_waits(rig):
    """A second action while one waits is refused; cancel ends the wait."""
    emu, s = rig
    result = {}
    seen = len(emu.received())
    t = threading.Thread(target=lambda: result.setdefault("read", s.action("read")))
    t.start()
    try:
        serve_rig.wait_until("the read to start", lambda: "1b 72" in emu.received()[seen:])
        status, _, data = s.action("erase", ERASE_ALL)
        assert status == 409 and json.loads(data)["error"]["kind"] == "busy", data
    finally:
        s.action("cancel")
        t.join(30)
    status, _, data = result["read"]
    doc = json.loads(data)
    assert doc["ok"] is False and doc["error"]["kind"] == "interrupted", doc
    # The reset went out before the answer; the emulator logs it once read.
    serve_rig.wait_until("the reset", lambda: emu.received()[-1] == "1b 61")


# Every number of an action body as sent, against each action that takes
# numbers: out of range, negative, a fraction, an exponent, a text and a
# truth value are all refused before anything reaches the device, and the
# refusal names the value and the range (no value wraps into a valid one).
NUMBER_BODIES = [
    # action, body with {} for the value, range words
    ("erase", '{{"tracks":[{}]}}', "1 to 3"),
    ("set", '{{"setting":"bpi","values":[{}]}}', "75 to 210"),
    ("set", '{{"setting":"bpc","values":[7,{},5]}}', "5 to 8"),
    ("set", '{{"setting":"leading-zero","values":[{},22]}}', "0 to 255"),
]
SENT_NUMBERS = [
    # as sent, words the refusal holds
    (str(2**32 + 210), str(2**32 + 210) + " is out of range"),
    (str(2**32 + 3), str(2**32 + 3) + " is out of range"),
    (str(2**63), str(2**63) + " is out of range"),
    ("-1", "-1 is out of range"),
    ("1e3", "is not a whole number"),
    ("3.5", "3.5 is not a whole number"),
    ('"3"', '"3" is a text, not a number'),
    ("true", "true is not a number"),
]


def test_numbers_are_checked_as_sent(rig):
    emu, s = rig
    failures = []
    before = emu.received()
    for action, template, range_words in NUMBER_BODIES:
        for sent, words in SENT_NUMBERS:
            body = template.format(sent)
            status, _, data = s.action(action, body)
            doc = json.loads(data)
            message = doc.get("error", {}).get("message", "")
            if status != 200 or doc["ok"] or doc["error"]["kind"] != "usage":
                failures.append(f"{body}: {status} {doc}")
            elif words not in message or range_words not in message:
                failures.append(f"{body}: {message!r} lacks {words!r} or {range_words!r}")
            if emu.received() != before:
                failures.append(f"{body}: reached the device: {emu.received()[len(before):]}")
                before = emu.received()
    assert not failures, "\n".join(failures)


def test_slow_connections_do_not_starve_the_page(rig):
    """50 connections that send nothing and 50 that drip a byte a second:
    the page and an action are answered while they hang on, the server's
    threads and memory stay as they were, and the server cuts off both
    kinds (the silent ones at the idle limit, the drips at the header's)."""
    _, s = rig
    threads_before, rss_before = s.threads_and_memory()
    silent = [socket.create_connection((s.host, s.port), timeout=5) for _ in range(50)]
    dripping = [socket.create_connection((s.host, s.port), timeout=5) for _ in range(50)]
    header = f"GET /?token={s.token} HTTP/1.1\r\nHost: {s.host}:{s.port}\r\nX-Pad: {'a' * 40}".encode()
    stop = threading.Event()

    def drip():
        for i in range(len(header)):  # bounded: one header's bytes
            for c in dripping:
                try:
                    c.send(header[i:i + 1])
                except OSError:
                    pass
            if stop.wait(1.0):
                return

    dripper = threading.Thread(target=drip)
    dripper.start()
    try:
        time.sleep(2.5)  # every connection open, the drips under way
        started = time.monotonic()
        status, _, _ = s.request("GET", "/?token=" + s.token, timeout=10)
        page_s = time.monotonic() - started
        assert status == 200
        started = time.monotonic()
        status, _, data = s.action("info", timeout=10)
        info_s = time.monotonic() - started
        assert status == 200 and json.loads(data)["ok"], data
        threads, rss = s.threads_and_memory()

        # Each hostile connection is closed by the server (recv gives b""
        # or a reset), all within a loose bound.
        open_ones = silent + dripping
        end = time.monotonic() + 20
        while open_ones and time.monotonic() < end:
            still = []
            for c in open_ones:
                c.settimeout(0.01)
                try:
                    if c.recv(4096) == b"":
                        continue
                except socket.timeout:
                    pass
                except OSError:
                    continue
                still.append(c)
            open_ones = still
            time.sleep(0.1)
        cut_s = time.monotonic() - started
    finally:
        stop.set()
        dripper.join()
        for c in silent + dripping:
            c.close()
    figures = (f"page GET {page_s * 1000:.0f} ms, info action {info_s * 1000:.0f} ms with 50 silent and 50 "
               f"dripping connections; threads {threads_before} -> {threads}, resident memory "
               f"{rss_before} -> {rss} KiB; {len(open_ones)} hostile connections left open after "
               f"{cut_s:.1f} s\n")
    with open(os.path.join(serve_rig.artifacts_dir(), "slow-connections.txt"), "w") as f:
        f.write(figures)
    print(figures)
    # Loose bounds (a loaded machine is slow too); the figures above are
    # the measurement.
    assert page_s < 2 and info_s < 2, figures
    assert threads <= threads_before + 1 and rss < rss_before + 16 * 1024, figures
    assert not open_ones, figures


def test_a_header_that_never_ends_is_cut_off(rig):
    """A request header is at most 16 KiB: beyond it the server closes the
    connection rather than keep what comes."""
    _, s = rig
    c = socket.create_connection((s.host, s.port), timeout=10)
    try:
        c.sendall(f"GET / HTTP/1.1\r\nHost: {s.host}:{s.port}\r\n".encode())
        closed = False
        for _ in range(64):  # 64 KiB at most
            try:
                c.sendall(b"X-Pad: " + b"a" * 1017 + b"\r\n")
            except OSError:
                closed = True
                break
        if not closed:
            try:
                closed = c.recv(4096) == b""
            except OSError:
                closed = True
        assert closed
    finally:
        c.close()


def serve_alone(*extra):
    """`tolvex serve` with no reader to open: what it printed first, its
    stderr so far, and the process (to be stopped)."""
    command = os.environ["TOLVEX_SERVE_COMMAND"].split()
    proc = subprocess.Popen(command + ["--port-name", "/dev/tolvex-no-such-port", "--no-browser", *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    return line, proc


def stop(proc):
    proc.send_signal(2)
    try:
        _, err = proc.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
    return err


def listening_sockets(port):
    """Local addresses (hex, as /proc/net/tcp and tcp6 give them) that
    listen on `port`."""
    found = []
    for table in ["/proc/net/tcp", "/proc/net/tcp6"]:
        with open(table) as f:
            for row in f.readlines()[1:]:
                local, state = row.split()[1], row.split()[3]
                address, hex_port = local.split(":")
                if state == "0A" and int(hex_port, 16) == port:
                    found.append(address)
    return found


def test_loopback_only_unless_told_and_then_a_warning():
    line, proc = serve_alone()
    try:
        m = re.match(r"Tolvex web page: http://127\.0\.0\.1:(\d+)/\?token=[0-9a-f]{32}$", line.strip())
        assert m, line
        assert listening_sockets(int(m.group(1))) == ["0100007F"]  # 127.0.0.1, nothing else
    finally:
        err = stop(proc)
    assert "warning" not in err

    line, proc = serve_alone("--listen", "0.0.0.0:0")
    err = stop(proc)
    assert "warning: serving on 0.0.0.0" in err and "other machines can reach this page" in err


def test_a_card_image_no_card_could_be_is_refused_at_once(rig):
    """A restore of 20,000 nested arrays (42 KB once took the server to
    gigabytes): refused within a loose bound, its line named, the server's
    memory as it was."""
    emu, s = rig
    text = '{\n"format": 1,\n"tracks": ' + "[" * 20000
    before = emu.received()
    _, rss_before = s.threads_and_memory()
    started = time.monotonic()
    status, _, data = s.action("restore", json.dumps({"file": "deep.json", "text": text}), timeout=60)
    took = time.monotonic() - started
    _, rss = s.threads_and_memory()
    doc = json.loads(data)
    figures = f"20,000-deep card image: refused in {took * 1000:.0f} ms, resident memory {rss_before} -> {rss} KiB\n"
    with open(os.path.join(serve_rig.artifacts_dir(), "deep-image.txt"), "w") as f:
        f.write(figures)
    print(figures)
    assert status == 200 and not doc["ok"], doc
    assert doc["error"]["message"].startswith("deep.json:3: tracks[0][0]"), doc["error"]
    assert took < 1 and rss - rss_before < 10 * 1024, figures
    assert emu.received() == before


STAND_IN_BROWSER = r"""#!/bin/sh
# A browser as xdg-open starts one: it records what it was given, and loads
# the page that the file it was handed leads to, a little later (as a
# browser does once xdg-open has handed over).
echo "$@" >"$RECORD/argv"
stat -c %a "$1" >"$RECORD/mode"
cat "$1" >"$RECORD/content"
(sleep 1; /usr/bin/python3 - "$1" >"$RECORD/load" 2>&1 <<'PY'
import re, sys, urllib.request
url = re.search(r'url=([^"]+)"', open(sys.argv[1]).read()).group(1).replace("&amp;", "&")
print(urllib.request.urlopen(url, timeout=10).status)
PY
) &
"""


def test_the_token_is_on_no_command_line_when_the_browser_opens(tmp_path):
    """The browser is handed a 0600 file in the user's runtime folder that
    leads on to the page, not the address with the token: while it opens
    the page no process's command line holds the token, and the file goes
    once the page has loaded."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    browser = bin_dir / "xdg-open"
    browser.write_text(STAND_IN_BROWSER)
    browser.chmod(0o755)
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    record = tmp_path / "record"
    record.mkdir()
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "DISPLAY": ":97",
           "XDG_RUNTIME_DIR": str(runtime), "RECORD": str(record)}
    command = os.environ["TOLVEX_SERVE_COMMAND"].split()
    proc = subprocess.Popen(command + ["--port-name", "/dev/tolvex-no-such-port"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    seen = []
    try:
        token = re.search(r"token=([0-9a-f]{32})", proc.stdout.readline()).group(1)
        end = time.monotonic() + 10
        while time.monotonic() < end and not (record / "load").exists():
            for pid in os.listdir("/proc"):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        if token.encode() in f.read():
                            seen.append(pid)
                except OSError:
                    pass
            time.sleep(0.01)
        assert not seen, f"the token on the command line of processes {sorted(set(seen))}"
        argv = (record / "argv").read_text()
        assert token not in argv and argv.startswith(str(runtime) + "/"), argv
        assert (record / "mode").read_text().strip() == "600"
        assert token in (record / "content").read_text()
        serve_rig.wait_until("the page loaded", lambda: (record / "load").read_text().strip() == "200")
        serve_rig.wait_until("the file removed", lambda: not os.listdir(runtime))
    finally:
        stop(proc)
