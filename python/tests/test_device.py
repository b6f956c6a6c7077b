"""The package against the emulator on a pseudo-terminal, through the real library."""

from __future__ import annotations

import _thread
import ctypes
import errno
import re
import signal
import threading
import time

import pytest

import tolvex
from conftest import ROOT, SAMPLE


def pending_read_reply(dev: tolvex.Device) -> int:
    """What a poll of the read reply on the Device's link gives now: 0 while
    nothing has come."""
    bufs = [ctypes.create_string_buffer(122) for _ in range(3)]
    return tolvex._lib.dll().tolvex_poll_read(dev._handle, *bufs)


@pytest.mark.parametrize("tracks", [
    SAMPLE,
    (None, ";1234567890=2512?", None),
    ("%B5555^X/Y^^^?", None, ";9=?"),
    (None, None, None),
])
def test_read_gives_the_texts_and_raw_read_the_bits(start_emulator, tracks):
    emu = start_emulator(tracks)
    with tolvex.open(emu.data) as dev:
        card = dev.read(timeout=5)
        raw = dev.read_raw(timeout=5)
    expected = tuple(t or "" for t in tracks)
    assert card.tracks == expected
    assert card.decoded is False
    assert raw.decode() == tolvex.Card(expected, decoded=True)
    for i, t in enumerate(expected):
        # The emulator's stripe is the codec's encoding in read order.
        assert raw.tracks[i].rstrip(b"\0") == tolvex.encode_track(t, tolvex.ISO[i]).rstrip(b"\0")


def test_read_parses_the_iso_fields(dev):
    card = dev.read(timeout=5)
    iso = card.iso
    assert (iso.layout, iso.pan, iso.pan_masked, iso.name, iso.expiry, iso.service_code) == (
        "track1-b", "4000001234567899", "400000******7899", "SAMPLE/CARD", "2912", "101")
    assert "4000001234567899" not in repr(iso)
    assert card.track_iso(3).to_dict()["format_code"] == "01"
    assert dev.read_raw(timeout=5).decode().iso.lrc_ok is True


@pytest.mark.parametrize("texts, expected", [
    ((None, ";1234567890=2512?", None), (SAMPLE[0], ";1234567890=2512?", SAMPLE[2])),
    # Sentinels are optional in what is written; the card gets them.
    (("%A1^B?", "1234=99", "555"), ("%A1^B?", ";1234=99?", ";555?")),
])
def test_write_with_verify(dev, texts, expected):
    back = dev.write(*texts, verify=True, timeout=5)
    assert back.tracks == expected
    assert dev.read(timeout=5).tracks == expected


def test_verify_reports_what_the_miswriting_device_stored(emu, dev):
    emu.control("fault miswrite")
    with pytest.raises(tolvex.VerifyMismatch) as e:
        dev.write(track2=";1234567890=2512?", verify=True, timeout=5)
    assert e.value.mismatches == [(2, ";1234567890=2512?", ";2234567890=2512?")]
    assert isinstance(e.value, tolvex.WriteFailed)
    raw = tolvex.RawCard([b"", tolvex.encode_track(";777?", tolvex.ISO2), b""])
    with pytest.raises(tolvex.VerifyMismatch) as e:
        dev.write_raw(raw, verify=True, timeout=5)
    assert [m[0] for m in e.value.mismatches] == [2]


@pytest.mark.parametrize("texts, message", [
    ((None, ";12A4?", None), "track 2: 'A' (0x41) at position 4 is not a character of the "
     "track's format (its characters are '0' to '?' but for the sentinels ';' and '?')"),
    (("%Bhello?", None, None), "track 1: 'h' (0x68) at position 3 is not a character"),
    ((None, None, ";1;2?"), "track 3: ';' (0x3B) at position 3 is a sentinel inside the data"),
    (("%" + "A" * 120 + "?", None, None),
     "track 1: 122 characters with the sentinels; a track holds at most 121"),
])
def test_a_write_the_card_cannot_hold_is_refused_before_sending(dev, texts, message):
    with pytest.raises(ValueError) as e:
        dev.write(*texts, timeout=5)
    assert str(e.value).startswith(message)
    assert dev.read(timeout=5).tracks == SAMPLE


def test_write_refuses_before_sending(dev):
    for kwargs in ({}, {"track1": "A\0B"}, {"track2": "€"},
                   {"track1": "1" * 250, "track2": "2" * 251}):
        with pytest.raises(ValueError):
            dev.write(**kwargs)
    assert dev.read(timeout=5).tracks == SAMPLE


def test_raw_read_written_back_restores_the_card(emu, dev):
    raw = dev.read_raw(timeout=5)
    emu.control("blank")
    mine = [bytearray(t) for t in raw.tracks]
    copy = [bytes(t) for t in mine]
    dev.write_raw(mine, verify=True, timeout=5)
    # The library rewrites the count bytes of its buffers; the caller's stay.
    assert [bytes(t) for t in mine] == copy
    assert dev.read(timeout=5).tracks == SAMPLE


@pytest.mark.parametrize("erase, left", [
    ((1, 2, 3), ("", "", "")),
    ((), ("", "", "")),
    ((2,), (SAMPLE[0], "", SAMPLE[2])),
    ((1, 3), ("", SAMPLE[1], "")),
])
def test_erase(dev, erase, left):
    dev.erase(*erase, verify=True, timeout=5)
    assert dev.read(timeout=5).tracks == left


def test_erase_refuses_a_track_number(dev):
    with pytest.raises(ValueError):
        dev.erase(4)
    assert dev.read(timeout=5).tracks == SAMPLE


def test_settings(dev):
    assert dev.coercivity == "high"
    dev.coercivity = "low"
    assert dev.coercivity == "low"
    dev.coercivity = "high"
    assert dev.coercivity == "high"
    with pytest.raises(ValueError):
        dev.coercivity = "medium"
    dev.leading_zero = (7, 255)
    assert dev.leading_zero == (7, 255)
    with pytest.raises(ValueError):
        dev.leading_zero = (256, 0)
    assert (dev.firmware, dev.model) == ("EMU-2.00", "3")
    dev.select_bpi(210)
    dev.set_bpc(7, 5, 5)
    dev.ram_test()
    dev.comm_test()
    dev.leds("green")


@pytest.mark.parametrize("operation", ["read", "read_raw", "erase", "write"])
def test_no_swipe_times_out_and_resets_the_device(start_emulator, operation):
    emu = start_emulator(card_present=False)
    with tolvex.open(emu.data) as dev:
        args = {"write": (";1?",)}.get(operation, ())
        with pytest.raises(tolvex.NoCard) as e:
            getattr(dev, operation)(*args, timeout=0.2)
        assert isinstance(e.value, TimeoutError) and e.value.name == "TOLVEX_TIMEOUT"
        # The device no longer waits: a swipe now completes nothing.
        emu.control("swipe")
        assert dev.firmware == "EMU-2.00"
        assert pending_read_reply(dev) == 0
        emu.control("card-present on")
        assert dev.read(timeout=5).tracks == SAMPLE


def test_a_swipe_ends_the_wait(start_emulator):
    emu = start_emulator(card_present=False)
    with tolvex.open(emu.data) as dev:
        threading.Timer(0.2, emu.control, ["swipe"]).start()
        assert dev.read(timeout=10).tracks == SAMPLE


def test_a_command_from_another_thread_waits_for_the_card(start_emulator):
    emu = start_emulator(card_present=False)
    with tolvex.open(emu.data) as dev:
        got = []
        reader = threading.Thread(target=lambda: got.append(dev.read(timeout=10)))
        reader.start()
        threading.Timer(0.3, emu.control, ["swipe"]).start()
        time.sleep(0.1)
        assert dev.firmware == "EMU-2.00"  # after the read, which kept its reply
        reader.join(10)
        assert got and got[0].tracks == SAMPLE


def test_close_ends_a_wait_in_another_thread(start_emulator):
    emu = start_emulator(card_present=False)
    dev = tolvex.open(emu.data)
    raised = []

    def wait():
        try:
            dev.read()
        except tolvex.Cancelled as e:
            raised.append(e)

    reader = threading.Thread(target=wait)
    reader.start()
    time.sleep(0.1)
    dev.close()
    reader.join(10)
    assert raised and dev.closed


@pytest.mark.parametrize("how, raised", [
    ("cancel", tolvex.Cancelled),
    ("ctrl-c", KeyboardInterrupt),
])
def test_cancel_and_ctrl_c_reset_the_device(start_emulator, tmp_path, request, how, raised):
    if how == "ctrl-c" and signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        # A shell that starts the tests in the background leaves Ctrl-C
        # ignored, and Python then raises no KeyboardInterrupt: here it is
        # what it is in a program started from a terminal.
        before = signal.signal(signal.SIGINT, signal.default_int_handler)
        request.addfinalizer(lambda: signal.signal(signal.SIGINT, before))
    trace = tmp_path / "trace.txt"
    emu = start_emulator(SAMPLE, False, "--trace", str(trace))
    with tolvex.open(emu.data) as dev:
        returned = threading.Event()

        def stop() -> None:
            if how == "ctrl-c":
                _thread.interrupt_main()
                return
            # A cancel reaches only a call in progress: a host that cannot
            # know whether the read has begun asks until it has returned.
            while not returned.is_set():
                dev.cancel()
                returned.wait(0.05)

        timer = threading.Timer(0.2, stop)
        timer.start()
        # Ten seconds, so that a request that never arrives fails the test
        # (NoCard) instead of waiting for ever.
        with pytest.raises(raised):
            try:
                dev.read(timeout=10)
            finally:
                returned.set()
        timer.join()
        # The reset (ESC "a") reached the device before anyone swiped.
        deadline = time.monotonic() + 5
        while "recv 2: 1b 61" not in trace.read_text() and time.monotonic() < deadline:
            time.sleep(0.02)
        assert "recv 2: 1b 61" in trace.read_text()
        emu.control("swipe")
        dev.comm_test()
        assert pending_read_reply(dev) == 0
        # The request ended that wait only.
        emu.control("card-present on")
        assert dev.read(timeout=5).tracks == SAMPLE


def test_ctrl_c_before_the_wait_has_begun_still_ends_it(start_emulator, monkeypatch, request):
    """Ctrl-C that comes while the waiting thread starts, before the
    library's call has begun, is not lost with the cancel the library drops:
    the wait ends, the device is reset, and the link takes the next call."""
    if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        before = signal.signal(signal.SIGINT, signal.default_int_handler)
        request.addfinalizer(lambda: signal.signal(signal.SIGINT, before))
    emu = start_emulator(SAMPLE, False)
    real = tolvex._lib.optional

    def late(name):
        fn = real(name)
        if name != "tolvex_read":
            return fn

        def call(*args):
            time.sleep(0.3)  # the call begins after Ctrl-C
            return fn(*args)
        return call

    with tolvex.open(emu.data) as dev:
        monkeypatch.setattr(tolvex._lib, "optional", late)
        threading.Timer(0.1, _thread.interrupt_main).start()
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            dev.read(timeout=10)
        assert time.monotonic() - started < 5
        monkeypatch.undo()
        dev.comm_test()


OPERATIONS = {
    "comm_test": lambda d: d.comm_test(),
    "firmware": lambda d: d.firmware,
    "coercivity": lambda d: d.coercivity,
    "read": lambda d: d.read(timeout=5),
    "read_raw": lambda d: d.read_raw(timeout=5),
    "write": lambda d: d.write(track2=";1?", timeout=5),
    "erase": lambda d: d.erase(timeout=5),
}


@pytest.mark.parametrize("fault, operation, raised, code", [
    ("silent", "comm_test", tolvex.NoAnswer, -2),
    ("short", "firmware", tolvex.NoAnswer, -2),
    ("short", "read", tolvex.NoAnswer, -2),
    ("pause", "comm_test", tolvex.NoAnswer, -2),
    ("garbage", "read", tolvex.ProtocolError, 1),
    ("garbage", "coercivity", tolvex.ProtocolError, 1),
    ("status", "comm_test", tolvex.ProtocolError, 2),
    ("overlong", "read", tolvex.ProtocolError, 3),
    ("status", "read", tolvex.ReadFailed, 4),
    ("status", "read_raw", tolvex.ReadFailed, 4),
    ("status", "write", tolvex.WriteFailed, 49),
    ("status", "erase", tolvex.WriteFailed, 49),
])
def test_each_fault_raises_its_exception(emu, dev, fault, operation, raised, code):
    emu.control(f"fault {fault}")
    with pytest.raises(raised) as e:
        OPERATIONS[operation](dev)
    assert e.value.code == code
    name, words = tolvex.errors.describe(code)
    assert e.value.name == name
    assert str(e.value).endswith(f": {code} {name}: {words}")
    assert emu.data in str(e.value)


@pytest.mark.parametrize("fault", ["leftover", "delay=50"])
def test_faults_the_library_absorbs(emu, dev, fault):
    emu.control(f"fault {fault}")
    assert dev.read(timeout=5).tracks == SAMPLE
    assert dev.read_raw(timeout=5).decode().tracks == SAMPLE
    dev.comm_test()


def test_a_silent_device_fails_at_open(emu):
    emu.control("fault silent")
    with pytest.raises(tolvex.NoAnswer) as e:
        tolvex.open(emu.data)
    assert e.value.function == "tolvex_open"
    with tolvex.open(emu.data, check=False) as dev:  # the link was closed again
        with pytest.raises(tolvex.NoAnswer):
            dev.comm_test()


def test_a_device_gone_while_open(emu, dev):
    emu.stop()
    for operation in ("read", "comm_test"):
        with pytest.raises(tolvex.LinkError) as e:
            OPERATIONS[operation](dev)
        assert (e.value.code, e.value.name) == (-1, "MSR_ERR_SEND")


def test_reopen_of_a_reader_the_listing_cannot_name_again(emu, dev):
    # The emulator's pseudo-terminal is in no listing, so the link has no
    # stable id to wait for: reopen says so at once, not at the timeout.
    started = time.monotonic()
    with pytest.raises(tolvex.DeviceNotFound) as e:
        dev.reopen(timeout=60)
    assert time.monotonic() - started < 30
    assert (e.value.code, e.value.name, e.value.function) == (
        -24, "TOLVEX_NO_DEVICE", "tolvex_reopen")
    assert emu.data in str(e.value)


@pytest.mark.parametrize("port, os_error, message", [
    ("/dev/tolvex-absent", errno.ENOENT, "cannot open /dev/tolvex-absent: No such file or directory"),
    ("/dev/" + "x" * 30, -1, "cannot open /dev/xxxxxxxxxx"),
    ("HID:/dev/tolvex-absent", None, "cannot open HID:/dev/tolvex-absent: "),
])
def test_opening_a_port_that_is_not_there(port, os_error, message):
    with pytest.raises(tolvex.DeviceNotFound) as e:
        tolvex.open(port)
    # None: an error the library records, whichever it is.
    assert e.value.os_error == os_error if os_error is not None else e.value.os_error not in (None, 0)
    assert str(e.value).startswith(message)
    assert e.value.os_message in str(e.value)


def _received_read(trace) -> bool:
    """Whether the emulator's trace shows the read command (ESC "r")."""
    return trace.exists() and "recv 2: 1b 72" in trace.read_text()


def test_two_devices_read_at_once_and_a_reader_opens_once(start_emulator, tmp_path):
    traces = [tmp_path / f"trace{n}.txt" for n in (1, 2)]
    emus = [start_emulator((None, f";{n}1111=2212?", None), False, "--trace", str(traces[n - 1]))
            for n in (1, 2)]
    with tolvex.open(emus[0].data) as a, tolvex.open(emus[1].data) as b:
        with pytest.raises(tolvex.LinkBusy) as e:
            tolvex.open(emus[0].data)
        assert e.value.name == "TOLVEX_BUSY"
        got = {}

        def read(d: tolvex.Device) -> None:
            got[d.port] = d.read(timeout=10).tracks[1]

        readers = [threading.Thread(target=read, args=(d,)) for d in (a, b)]
        for r in readers:
            r.start()
        # Both wait at once: each device has its read command before either
        # card comes.
        deadline = time.monotonic() + 10
        while not all(_received_read(t) for t in traces) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert all(_received_read(t) for t in traces)
        for emu in emus:
            emu.control("swipe")
        for r in readers:
            r.join(10)
        assert [got.get(d.port) for d in (a, b)] == [";11111=2212?", ";21111=2212?"]
    assert a.closed and b.closed
    with pytest.raises(tolvex.TolvexError):
        a.read()
    with tolvex.open(emus[0].data) as again:
        again.comm_test()


def test_probing_and_auto(start_emulator, monkeypatch):
    a, b = start_emulator(), start_emulator()

    def listing(*names):
        entries = [tolvex.DeviceEntry("serial", n, n, "", "", "", None, None) for n in names]
        monkeypatch.setattr(tolvex.device, "_listed", lambda: entries)

    b.control("fault silent")
    listing("/dev/tolvex-absent", b.data, a.data)
    probed = tolvex.list_devices(probe=True)
    assert [(d.answers, d.model, d.firmware) for d in probed] == [
        (False, None, None), (False, None, None), (True, "3", "EMU-2.00")]
    assert probed[0].problem.startswith("open /dev/tolvex-absent")
    assert probed[1].problem.startswith(f"no answer from the device on {b.data}")
    assert tolvex.list_devices()[2].answers is None
    with tolvex.open(a.data):
        # A reader a Device holds is left alone by a probe.
        held = tolvex.list_devices(probe=True)[2]
        assert held.answers is False and held.problem
    # "auto" is the library's choice among the devices the system lists
    # (pseudo-terminals are not listed): here none of them answers.
    with pytest.raises(tolvex.DeviceNotFound, match="no device"):
        tolvex.open("auto")


def test_list_devices():
    for d in tolvex.list_devices():
        assert d.kind in ("serial", "hid") and d.name
        assert d.vendor_id is None or 0 <= d.vendor_id <= 0xFFFF


def test_version_is_the_headers():
    header = (ROOT / "include" / "tolvex.h").read_text()
    parts = [re.search(rf"#define TOLVEX_VERSION_{p}\s+(\d+)", header) for p in
             ("MAJOR", "MINOR", "PATCH")]
    assert tolvex.library_version_text() == "Tolvex v2.0"
    if all(parts):
        assert tolvex.version() == ".".join(m.group(1) for m in parts)
    else:  # a library from before tolvex_version
        with pytest.raises(tolvex.TolvexError) as e:
            tolvex.version()
        assert e.value.function == "tolvex_version"


def _shows_track_data(lines) -> bool:
    """Whether the trace lines ("0.010496 recv 1: 25") carry track 1's name."""
    sent = bytearray()
    for line in lines:
        hex_part = line.split(": ", 1)[1] if ": " in line else ""
        sent += bytes.fromhex(" ".join(w for w in hex_part.split() if len(w) == 2 and
                                       all(c in "0123456789abcdef" for c in w)))
    hidden = any("bytes of card data]" in line for line in lines)
    assert hidden != (b"SAMPLE/CARD" in sent), lines
    return not hidden


@pytest.mark.parametrize("data", [False, True])
def test_trace(dev, tmp_path, data):
    lines = []
    tolvex.trace(lines.append, data=data)
    try:
        dev.read(timeout=5)
    finally:
        tolvex.trace(None)
    dev.comm_test()
    assert lines and _shows_track_data(lines) == data
    count = len(lines)
    dev.comm_test()
    assert len(lines) == count  # stopped

    path = tmp_path / "trace.txt"
    tolvex.trace_file(str(path), data=data)
    dev.read(timeout=5)
    tolvex.trace_file(None)
    assert _shows_track_data(path.read_text().splitlines()) == data
    with pytest.raises(tolvex.TolvexError):
        tolvex.trace_file(str(tmp_path / "no" / "such" / "folder.txt"))


@pytest.mark.parametrize("reader_gone", [False, True])
def test_the_raw_write_buffers_are_zeroed_once_sent(emu, dev, monkeypatch, reader_gone):
    made, held = [], []
    write_buffers = tolvex.RawCard.write_buffers

    def recorded(card):
        bufs = write_buffers(card)
        made.extend(bufs)
        held.extend(any(bytes(b)) for b in bufs)
        return bufs

    monkeypatch.setattr(tolvex.RawCard, "write_buffers", recorded)
    if reader_gone:
        emu.stop()
    try:
        dev.write_raw(tolvex.RawCard.encode(["", ";1234567890=2512?", ""]), timeout=5)
    except tolvex.LinkError:
        assert reader_gone
    assert held == [False, True, False]  # track 2 held the card when made
    assert [bytes(b).count(0) for b in made] == [len(b) for b in made]
