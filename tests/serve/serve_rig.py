"""The rig of the `tolvex serve` tests: the emulator on a pseudo-terminal
(with its control terminal and a trace of every byte the device received),
`tolvex serve` against it, raw HTTP requests, and a headless Chromium.

Settings come from the environment (ctest sets them):
  TOLVEX_SERVE_COMMAND  the command that serves, words split on spaces
                        ("build/bin/tolvex serve"); for Wine a wrapper
  TOLVEX_EMU            the tolvex-emu program
  TOLVEX_ARTIFACTS      folder for screenshots and downloads
  TOLVEX_SERVE_COM      under Wine: the number N of the COM port that is
                        mapped to the emulator's terminal (COMN is served)
"""

import http.client
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE_CARD = os.path.join(ROOT, "examples", "sample-card.json")


def artifacts_dir():
    d = os.environ.get("TOLVEX_ARTIFACTS") or os.path.join(tempfile.gettempdir(), "tolvex-serve-artifacts")
    os.makedirs(d, exist_ok=True)
    return d


def wait_until(what, check, timeout=10.0, interval=0.05):
    """Polls check() until it gives something true; fails after timeout."""
    end = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


class Emulator:
    """tolvex-emu with a control terminal and a trace file."""

    def __init__(self, work, card=SAMPLE_CARD):
        self.work = work
        self.trace_path = os.path.join(work, "emu-trace.txt")
        self.err = open(os.path.join(work, "emu.err"), "w")
        self.proc = subprocess.Popen(
            [os.environ["TOLVEX_EMU"], "--card", card, "--control", os.path.join(work, "control"),
             "--trace", self.trace_path],
            stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.data_tty = self.proc.stdout.readline().strip()
        self.control_tty = self.proc.stdout.readline().strip()
        if not self.control_tty:
            raise AssertionError("tolvex-emu did not start: " + open(self.err.name).read())
        self.control_fd = os.open(self.control_tty, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.control_fd)

    def control(self, line):
        """Sends one control request and gives the answer line."""
        os.write(self.control_fd, (line + "\n").encode())
        answer = b""
        end = time.monotonic() + 5
        while not answer.endswith(b"\n"):
            if time.monotonic() > end:
                raise AssertionError("no answer from the emulator's control terminal to " + line)
            ready, _, _ = select.select([self.control_fd], [], [], 0.1)
            if ready:
                answer += os.read(self.control_fd, 256)
        text = answer.decode().strip()
        assert text == "ok", f"control {line!r}: {text}"
        return text

    def received(self):
        """Every chunk the device received from the host so far, as hex."""
        try:
            with open(self.trace_path) as f:
                return [line.split(":", 1)[1].strip() for line in f if " recv " in line]
        except FileNotFoundError:
            return []

    def stop(self):
        os.close(self.control_fd)
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


class Server:
    """`tolvex serve` on a free port of 127.0.0.1, its address read from
    what it prints."""

    def __init__(self, work, port_name, extra=(), env=None, port_option="--port-name"):
        command = os.environ["TOLVEX_SERVE_COMMAND"].split()
        self.log_path = os.path.join(work, "serve.err")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            command + [port_option, port_name, "--no-browser", "--listen", "127.0.0.1:0", *extra],
            stdout=subprocess.PIPE, stderr=self.log, text=True, env={**os.environ, **(env or {})})
        line = ""
        end = time.monotonic() + 60
        while not line.startswith("Tolvex web page: "):
            line = self.proc.stdout.readline()
            if not line and self.proc.poll() is not None:
                raise AssertionError("tolvex serve ended: " + open(self.log_path).read())
            if time.monotonic() > end:
                raise AssertionError("tolvex serve printed no address")
        self.url = line.split(": ", 1)[1].strip()  # (a Windows program ends it with CR LF)
        m = re.match(r"http://(127\.0\.0\.1):(\d+)/\?token=([0-9a-f]+)$", self.url)
        assert m, self.url
        self.host, self.port, self.token = m.group(1), int(m.group(2)), m.group(3)
        self.origin = f"http://{self.host}:{self.port}"

    def request(self, method, path, headers=None, body=None, host=None, timeout=60):
        """One request with exactly the headers given (plus Host, unless
        host is False); gives (status, headers dict, body bytes)."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if host is not False:
            conn.putheader("Host", host or f"{self.host}:{self.port}")
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        data = body.encode() if isinstance(body, str) else body
        if data is not None:
            conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data)
        res = conn.getresponse()
        out = (res.status, {k.lower(): v for k, v in res.getheaders()}, res.read())
        conn.close()
        return out

    def action(self, name, body="{}", timeout=60):
        """A device action as the page sends it."""
        return self.request("POST", "/api/" + name, {
            "X-Tolvex-Token": self.token, "Origin": self.origin, "Content-Type": "application/json"}, body,
            timeout=timeout)

    def threads_and_memory(self):
        """The server's threads and resident memory (KiB), from /proc."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            status = f.read()
        return (int(re.search(r"Threads:\s+(\d+)", status).group(1)),
                int(re.search(r"VmRSS:\s+(\d+)", status).group(1)))

    def log_text(self):
        self.log.flush()
        return open(self.log_path).read()

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            code = self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = None
        self.log.close()
        return code


def chromium(download_dir, extra_flags=()):
    """Headless Chromium through chromedriver, downloads going to download_dir."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    binary = shutil.which("chromium") or "/usr/bin/chromium"
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    opts = webdriver.ChromeOptions()
    opts.binary_location = binary
    profile = tempfile.mkdtemp(prefix="tolvex-chromium-")
    for flag in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-quic",
                 "--window-size=1280,1000", "--user-data-dir=" + profile, *extra_flags]:
        opts.add_argument(flag)
    # Chromium's sandbox cannot start as root; users never run it so.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    opts.add_experimental_option("prefs", {
        "download.default_directory": download_dir, "download.prompt_for_download": False})
    driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=opts)
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": download_dir})
    driver.tolvex_profile = profile
    return driver


def page_on(server, downloads_name):
    """Headless Chromium with the page of `server` open and its reader shown;
    downloads go to the artifacts folder's `downloads_name`."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    downloads = os.path.join(artifacts_dir(), downloads_name)
    os.makedirs(downloads, exist_ok=True)
    driver = chromium(downloads)
    driver.get(server.url)
    WebDriverWait(driver, 20).until(lambda d: "EMU-2.00" in d.find_element(By.ID, "device-line").text)
    return driver
