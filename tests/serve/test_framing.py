"""How `tolvex serve` finds where one request ends and the next begins, at
the socket: a refused request's body is never read as a request, a body's
length is never in doubt, and headers end where the HTTP library ends them,
so that connections with headers it never ends cannot starve the page."""

import json
import os
import socket
import threading
import time

import serve_rig


def connect(s, timeout=10):
    return socket.create_connection((s.host, s.port), timeout=timeout)


def read_response(c):
    """(status, headers dict, body) of one answer, or None when the server
    closed the connection instead."""
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            got = c.recv(65536)
            if not got:
                return None
            data += got
    except (OSError, socket.timeout):
        return None
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        got = c.recv(65536)
        if not got:
            break
        body += got
    return int(lines[0].split()[1]), headers, body[:length]


def closed_by_server(c, wait=5):
    """Whether the server ends the connection (without another answer)."""
    c.settimeout(wait)
    try:
        return c.recv(4096) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


def head_of(s, method, path, headers, body=b""):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {s.host}:{s.port}"]
    lines += [f"{k}: {v}" for k, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def page_action(s, name, body=b"{}", extra=()):
    """A device action exactly as the page's script sends it."""
    return head_of(s, "POST", "/api/" + name, [
        ("X-Tolvex-Token", s.token), ("Origin", s.origin), ("Content-Type", "application/json"),
        ("Content-Length", str(len(body))), *extra], body)


def test_a_refused_request_leaves_no_body_behind(rig):
    """Another site's form posts a body that is the start of an erase; the
    user's next request on that connection must not complete it."""
    emu, s = rig
    poison = b"POST /api/erase HTTP/1.1\r\nX-Pad: "
    form = head_of(s, "POST", "/api/x", [("Origin", "http://evil.example"), ("Content-Type", "text/plain"),
                                         ("Content-Length", str(len(poison)))], poison)
    before = emu.received()
    c = connect(s)
    try:
        c.sendall(form)
        first = read_response(c)
        assert first is not None and first[0] == 403, first
        # Either the server ended the connection, or what it answers next is
        # the user's own request.
        if not closed_by_server(c, wait=1):
            c.sendall(page_action(s, "info"))
            second = read_response(c)
            assert second is None or json.loads(second[2])["command"] == "info", second
    finally:
        c.close()
    # The user's click, as the browser sends it again on a new connection.
    c = connect(s)
    try:
        c.sendall(page_action(s, "info"))
        status, _, body = read_response(c)
        assert status == 200 and json.loads(body)["command"] == "info", body
    finally:
        c.close()
    sent = emu.received()[len(before):]
    assert not [b for b in sent if b.startswith("1b 63")], f"an erase reached the device: {sent}"


def test_every_refusal_before_the_body_ends_the_connection(rig):
    """Refused by the gate, or by the library before a handler: the body
    that follows is never read as the next request."""
    _, s = rig
    poison = page_action(s, "erase")
    table = [
        ("no token", head_of(s, "POST", "/api/erase", [("Content-Type", "application/json"),
                                                        ("Content-Length", str(len(poison)))])),
        ("unknown page", head_of(s, "POST", "/nothing", [("Content-Length", str(len(poison)))])),
        ("bad header line", f"POST /api/erase HTTP/1.1\r\nHost: {s.host}:{s.port}\r\nContent-Length: "
                            f"{len(poison)}\r\nX-Bad\x00: 1\r\n\r\n".encode()),
    ]
    failures = []
    for what, head in table:
        c = connect(s)
        try:
            c.sendall(head + poison)
            first = read_response(c)
            if first is None:
                continue  # closed at once
            second = read_response(c)
            if second is not None:
                failures.append(f"{what}: the body was answered as a request: {second[0]} {second[2][:80]!r}")
        finally:
            c.close()
    assert not failures, "\n".join(failures)


def test_a_body_has_one_length(rig):
    """Two different lengths, or a length and a transfer coding, are refused
    and the connection ended; a body without a length is refused (411)
    rather than read until the peer closes."""
    emu, s = rig
    base = [("X-Tolvex-Token", s.token), ("Origin", s.origin), ("Content-Type", "application/json")]
    table = [
        ("two Content-Lengths", base + [("Content-Length", "2"), ("Content-Length", "40")], b"{}", 400),
        ("Content-Length and chunked", base + [("Content-Length", "2"), ("Transfer-Encoding", "chunked")],
         b"2\r\n{}\r\n0\r\n\r\n", 400),
        ("an unknown transfer coding", base + [("Transfer-Encoding", "gzip")], b"{}", 501),
        ("no length", base, b"{}", 411),
        # A body that never comes, on a page's file (which takes none): it
        # would hold a worker until its deadline.
        ("a body on the page", [("Content-Length", "60000")], b"", 400),
    ]
    before = emu.received()
    failures = []
    for what, headers, body, status in table:
        c = connect(s)
        try:
            method, path = ("GET", "/") if what == "a body on the page" else ("POST", "/api/erase")
            c.sendall(head_of(s, method, path, headers, body))
            if what == "no length":
                c.shutdown(socket.SHUT_WR)  # the half-close that once ended such a body
            started = time.monotonic()
            got = read_response(c)
            # Refused at once, not once a worker's deadline for the body has
            # passed (a loose bound).
            if time.monotonic() - started > 2:
                failures.append(f"{what}: answered after {time.monotonic() - started:.1f} s")
            if got is None or got[0] != status:
                failures.append(f"{what}: {got and got[0]}, wanted {status}")
            elif got[1].get("connection", "").lower() != "close" or not closed_by_server(c):
                failures.append(f"{what}: the connection stayed open")
        finally:
            c.close()
    assert emu.received() == before, emu.received()[len(before):]
    assert not failures, "\n".join(failures)


def chunked(body, size=4096):
    out = b""
    for i in range(0, len(body), size):
        part = body[i:i + size]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


def test_chunked_bodies_are_held_to_the_limit(rig):
    """A chunked body is taken up to the 64 KiB of a counted one: a small one
    is read, a 16 MiB one is refused after 64 KiB, costing the server no
    memory to speak of."""
    _, s = rig
    headers = [("X-Tolvex-Token", s.token), ("Origin", s.origin), ("Content-Type", "application/json"),
               ("Transfer-Encoding", "chunked")]
    c = connect(s)
    try:
        c.sendall(head_of(s, "POST", "/api/info", headers, chunked(b"{" + b" " * 30000 + b"}")))
        status, _, body = read_response(c)
        assert status == 200 and json.loads(body)["command"] == "info", body
    finally:
        c.close()

    _, rss_before = s.threads_and_memory()
    c = connect(s)
    refused = None
    try:
        c.sendall(head_of(s, "POST", "/api/info", headers))
        big = chunked(b" " * (16 << 20), size=65536)
        try:
            for i in range(0, len(big), 1 << 20):
                c.sendall(big[i:i + (1 << 20)])
        except OSError:
            pass  # the server stopped reading and closed: refused
        refused = read_response(c)
    finally:
        c.close()
    _, rss = s.threads_and_memory()
    figures = f"16 MiB chunked body: answered {refused and refused[0]}; resident memory {rss_before} -> {rss} KiB\n"
    with open(os.path.join(serve_rig.artifacts_dir(), "chunked-body.txt"), "w") as f:
        f.write(figures)
    print(figures)
    assert refused is None or refused[0] == 413, figures
    assert rss - rss_before < 1024, figures


def test_headers_the_library_never_ends_do_not_starve_the_page(rig):
    """Three attackers send headers ended with LF LF (which the HTTP library
    does not take as an end) as fast as they can for 8 s; new requests that
    carry the token are still answered, each within 1 s."""
    _, s = rig
    stop = threading.Event()
    lf_only = f"GET / HTTP/1.1\nHost: {s.host}:{s.port}\n\n".encode()
    opened = [0, 0, 0]

    def attack(n):
        held = []
        while not stop.is_set():
            try:
                c = socket.create_connection((s.host, s.port), timeout=1)
                c.sendall(lf_only)
                held.append(c)
                opened[n] += 1
            except OSError:
                time.sleep(0.01)
            if len(held) > 200:
                held.pop(0).close()
        for c in held:
            c.close()

    attackers = [threading.Thread(target=attack, args=(n,)) for n in range(3)]
    for t in attackers:
        t.start()
    times = []
    missed = []
    try:
        time.sleep(0.5)
        end = time.monotonic() + 8
        while time.monotonic() < end:
            try:
                # As a browser does: the connection opened a little before
                # the request is sent on it.
                c = connect(s, timeout=1)
                time.sleep(0.1)
                started = time.monotonic()
                c.sendall(head_of(s, "GET", "/?token=" + s.token, []))
                got = read_response(c)
                c.close()
                took = time.monotonic() - started
                times.append(took if got is not None and got[0] == 200 else None)
                if times[-1] is None:
                    missed.append("closed" if got is None else str(got[0]))
            except OSError as e:
                times.append(None)
                missed.append(type(e).__name__)
            time.sleep(0.05)
    finally:
        stop.set()
        for t in attackers:
            t.join()
    answered = [t for t in times if t is not None and t <= 1.0]
    slowest = max((t for t in times if t is not None), default=0)
    figures = (f"LF-ended headers from 3 attackers for 8 s ({sum(opened)} connections): "
               f"{len(answered)} of {len(times)} token-bearing requests answered within 1 s "
               f"({100 * len(answered) / max(1, len(times)):.1f} %), slowest {slowest * 1000:.0f} ms; missed: {', '.join(missed) or 'none'}\n")
    with open(os.path.join(serve_rig.artifacts_dir(), "lf-headers.txt"), "w") as f:
        f.write(figures)
    print(figures)
    assert len(answered) >= 0.95 * len(times), figures
