"""The link to the reader/writer: open(), Device, list_devices()."""

from __future__ import annotations

import atexit
import ctypes
import dataclasses
import functools
import threading
import weakref
from dataclasses import dataclass
from typing import (TYPE_CHECKING, Any, Callable, List, Optional, Sequence, Tuple, TypeVar, Union,
                    cast)

from . import _lib
from .cards import Card, RawCard, wipe_buffers
from .codec import ISO, check_track_text
from .errors import DeviceNotFound, LinkBusy, TolvexError, VerifyMismatch, describe, from_code

if TYPE_CHECKING:
    from .image import CardImage

MSR_OK = 48
MSR_ERR_ARGUMENT = -3
TOLVEX_VERIFY_MISMATCH = -22
TOLVEX_OPEN_FAILED = -26
# The results of an open whose device opened but failed the communication test.
_DEVICE_ANSWERS = (-2, 1, 2, 3)
DEFAULT_BAUD = 9600
#: How often a wait in the main thread looks whether Ctrl-C came.
INTERRUPT_CHECK = 0.05

_F = TypeVar("_F", bound=Callable[..., Any])
_T = TypeVar("_T")


def _operation(method: _F) -> _F:
    """Runs a Device method alone on its Device, so that close() can wait for
    it; the library serializes the calls on a link as well."""

    @functools.wraps(method)
    def run(self: "Device", *args: Any, **kwargs: Any) -> Any:
        with self._op_lock:
            return method(self, *args, **kwargs)

    return cast(_F, run)


@dataclass(frozen=True)
class DeviceEntry:
    """One reader or serial port found by list_devices().

    ``name`` is what to pass to open(): "COM3", "/dev/ttyUSB0" or "HID:<path>";
    ``id`` a name that stays the reader's when the system lists the devices
    in another order ("hid-sn:A1B2C3", a /dev/serial/by-id path), which
    open() takes too. ``vendor_id`` and ``product_id`` are None when not
    known. After list_devices(probe=True), ``answers`` tells whether the
    device passed the communication test, with its ``model`` and
    ``firmware`` when it did or the ``problem`` when it did not; they are
    None without a probe.
    """

    kind: str  # "serial" or "hid"
    name: str
    path: str
    description: str
    hardware_id: str
    serial_number: str
    vendor_id: Optional[int]
    product_id: Optional[int]
    answers: Optional[bool] = None
    model: Optional[str] = None
    firmware: Optional[str] = None
    problem: Optional[str] = None
    id: str = ""


def _text(b: bytes) -> str:
    return b.decode("utf-8", "replace")


def list_devices(probe: bool = False, baud: int = 9600) -> List[DeviceEntry]:
    """The serial ports and HID readers present (tolvex_list_device_entries).

    Opens nothing, unless ``probe``: then the library probes each device
    (tolvex_probe: opened at ``baud``, asked for the communication test, its
    model and firmware, and closed again). A reader that a Device holds is
    not disturbed: its problem says it is busy.
    """
    entries = _listed()
    return [_probe(e, baud) for e in entries] if probe else entries


def _probe(entry: DeviceEntry, baud: int) -> DeviceEntry:
    info = _lib.ProbeInfo()
    _lib.optional("tolvex_probe")(entry.name.encode("utf-8"), baud, ctypes.byref(info))
    if info.answers:
        return dataclasses.replace(entry, answers=True, model=_text(info.model),
                                   firmware=_text(info.firmware))
    return dataclasses.replace(entry, answers=False, problem=_text(info.problem))


def _listed() -> List[DeviceEntry]:
    fn = _lib.optional("tolvex_list_device_entries")
    capacity = 16
    while True:
        arr = (_lib.DeviceEntry * capacity)()
        n = fn(arr, capacity)
        if n < 0:
            raise from_code(n, "tolvex_list_device_entries", "listing the devices")
        if n <= capacity:
            break
        capacity = n
    return [_entry_of(e) for e in arr[:n]]


def _entry_of(e: _lib.DeviceEntry) -> DeviceEntry:
    """One tolvex_device_entry (the listing's, or the one a watch event's
    info is the first member of) as a DeviceEntry."""
    d = e.info
    return DeviceEntry(
        kind="hid" if d.kind == _lib.DEVICE_HID else "serial",
        name=_text(d.name), path=_text(d.path), description=_text(d.description),
        hardware_id=_text(d.hardware_id), serial_number=_text(d.serial_number),
        vendor_id=None if d.vendor_id < 0 else d.vendor_id,
        product_id=None if d.product_id < 0 else d.product_id, id=_text(e.id))


def open(port: str = "auto", baud: int = DEFAULT_BAUD, *, check: bool = True) -> "Device":
    """Opens a link to the reader and returns the Device (a context manager).

    ``port``: "COM3" or "/dev/ttyUSB0" (a name without "/" is taken under
    /dev/ on Linux), "HID" for the last reader on USB HID, "HID:<path>" for
    that reader, a stable id as list_devices() gives it, or "auto": the one
    reader among list_devices() that answers the communication test.

    Each Device is a link of its own: several may be open at once, on
    several readers, and used from several threads. A reader that another
    Device (or program) holds raises LinkBusy. With ``check`` (the
    default) the device must pass the communication test, so that a dead or
    wrong device fails here (NoAnswer, ProtocolError) rather than at the
    first read.
    """
    if not isinstance(port, str) or not port:
        raise ValueError("port: a name such as \"COM3\", \"/dev/ttyUSB0\", \"HID\" or \"auto\"")
    if not isinstance(baud, int) or baud <= 0:
        raise ValueError(f"baud {baud!r}: a positive baud rate")
    handle = ctypes.c_void_p()
    error = ctypes.create_string_buffer(512)
    function = "tolvex_open" if check else "tolvex_open_unchecked"
    r = int(_lib.optional(function)(port.encode("utf-8"), baud, ctypes.byref(handle), error,
                                    len(error)))
    if r != MSR_OK:
        raise _open_error(r, port, _text(error.value))
    name = ctypes.create_string_buffer(_lib.NAME_SIZE)
    _lib.optional("tolvex_link_device")(handle, name, len(name))
    return Device(handle, _text(name.value), baud)


def _open_error(code: int, port: str, reason: str) -> TolvexError:
    """The exception for a failed tolvex_open, in the library's words: "cannot
    open /dev/ttyUSB9: No such file or directory", "no answer from the device
    on /dev/ttyUSB0: ...", "several devices answer (...): choose one"."""
    if reason.startswith("open "):
        message = "cannot " + reason
    elif code in (TOLVEX_OPEN_FAILED, MSR_ERR_ARGUMENT) or not reason:
        message = f"cannot open {port}: {reason or describe(code)[1]}"
    else:
        message = reason
    e = from_code(code, "tolvex_open", message)
    e.message = message
    e.args = (message,)
    if code in _DEVICE_ANSWERS:
        return e  # the device opened, but failed the communication test
    os_error, _ = _last_open_error()
    if not isinstance(e, (LinkBusy, DeviceNotFound)):
        e = DeviceNotFound(message, code=code, function="tolvex_open", name=e.name)
    if isinstance(e, DeviceNotFound):
        e.os_error, e.os_message = os_error, reason
    return e


def _last_open_error() -> Tuple[Optional[int], str]:
    fn = getattr(_lib.dll(), "tolvex_last_open_error", None)
    if fn is None:
        return None, ""
    buf = ctypes.create_string_buffer(512)
    code = int(fn(buf, len(buf)))
    return code, _text(buf.value)


# The package's trace (tolvex.trace, tolvex.trace_file): every open Device
# traces, and so does each one opened while it is on.
_devices: "weakref.WeakSet[Device]" = weakref.WeakSet()
_trace_setting: Optional[Tuple[Any, ...]] = None


def _apply_trace(handle: ctypes.c_void_p) -> None:
    setting = _trace_setting
    if setting is None:
        _lib.optional("tolvex_link_trace_callback")(handle, _lib.TraceFn(), None, 0)
        _lib.optional("tolvex_link_trace_file")(handle, None, 0)
    elif setting[0] == "file":
        if _lib.optional("tolvex_link_trace_file")(handle, setting[1], setting[2]) != MSR_OK:
            raise TolvexError(f"cannot trace into {setting[1].decode()}",
                              function="tolvex_link_trace_file")
    else:
        _lib.optional("tolvex_link_trace_callback")(handle, setting[1], None, setting[2])


def set_trace(setting: Optional[Tuple[Any, ...]]) -> None:
    """("file", path bytes, flags), ("callback", TraceFn, flags), or None."""
    global _trace_setting
    _trace_setting = setting
    try:
        for d in list(_devices):
            with d._handle_lock:
                if d._handle is not None:
                    _apply_trace(d._handle)
    except TolvexError:
        # A file that cannot be written stops the trace everywhere.
        set_trace(None)
        raise


class Device:
    """An open link to the reader/writer. Made by tolvex.open().

    Card operations wait for a swipe: ``timeout`` is in seconds, None waits
    until a card comes (or cancel(), or Ctrl-C). When the wait ends without a
    card (NoCard, Cancelled, KeyboardInterrupt) the library resets the
    device, so that it no longer waits for a card either.

    Methods may be called from any thread; each runs alone on the link (a
    second thread waits for the first to finish). cancel() may be called
    from another thread while one waits for a card. Two Devices on two
    readers run at once.
    """

    def __init__(self, handle: ctypes.c_void_p, port: str, baud: int) -> None:
        self.port = port
        self.baud = baud
        self._handle: Optional[ctypes.c_void_p] = handle
        self._handle_lock = threading.Lock()  # the handle against a close meanwhile
        self._op_lock = threading.RLock()
        _devices.add(self)
        if _trace_setting is not None:
            _apply_trace(handle)

    # ------------------------------------------------------------ link ---
    def close(self) -> None:
        """Closes the link; a wait for a card in another thread ends first,
        with Cancelled. Closing twice does nothing."""
        self.cancel()
        with self._op_lock, self._handle_lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                _lib.optional("tolvex_close")(handle)

    @property
    def closed(self) -> bool:
        return self._handle is None

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # at interpreter exit the library may be gone
            pass

    def __repr__(self) -> str:
        return f"<tolvex.Device {self.port!r}{' closed' if self.closed else ''}>"

    def _link(self, function: str) -> ctypes.c_void_p:
        handle = self._handle
        if handle is None:
            raise TolvexError(f"the link to {self.port} is closed", function=function)
        return handle

    def _call(self, function: str, *args: object, what: str = "") -> int:
        r = int(_lib.optional(function)(self._link(function), *args))
        if r != MSR_OK:
            raise self._error(r, function, what)
        return r

    def _error(self, code: int, function: str, what: str) -> TolvexError:
        if code == -2:
            what = f"no answer from the device on {self.port}"
        else:
            what = f"{what or function} on {self.port}"
        return from_code(code, function, what)

    # ------------------------------------------------------- waiting ---
    def cancel(self) -> None:
        """Ends a wait for a card in another thread: it raises Cancelled."""
        with self._handle_lock:
            if self._handle is not None:
                _lib.optional("tolvex_cancel")(self._handle)

    @_operation
    def reopen(self, timeout: Optional[float] = None) -> None:
        """Goes back to this Device's reader after it left (tolvex_reopen): waits
        for the device with the stable id it had when opened to be listed
        again, on whatever node it now has, and opens it there with the
        communication test. ``timeout`` in seconds, None waits until it comes
        (or cancel(), or Ctrl-C), 0 looks once. A reader that never left is
        reopened all the same. Raises DeviceNotFound when the reader was not
        back and answering in time, or at once when its device has no lasting
        id (the link stays closed to the reader; reopen() may be called
        again), Cancelled when cancel() ended the wait. The reader starts again
        from its own settings: set the coercivity, density, bits per character
        and leading zeros again."""
        r = self._wait("tolvex_reopen", "reopening the link", self._timeout_ms(timeout))
        self._check_wait(r, "tolvex_reopen", "reopening the link")
        name = ctypes.create_string_buffer(_lib.NAME_SIZE)
        _lib.optional("tolvex_link_device")(self._link("tolvex_link_device"), name, len(name))
        self.port = _text(name.value) or self.port

    def _wait(self, function: str, what: str, *args: object) -> int:
        """Runs one of the library's waits for a card. In the main thread it
        runs on a thread of its own, so that Ctrl-C can cancel it (the
        library resets the device) before KeyboardInterrupt goes on."""
        fn = _lib.optional(function)
        handle = self._link(function)
        if threading.current_thread() is not threading.main_thread():
            return int(fn(handle, *args))
        result: List[int] = []
        began = threading.Event()
        done = threading.Event()

        def run() -> None:
            began.set()
            try:
                result.append(int(fn(handle, *args)))
            finally:
                done.set()

        waiter = threading.Thread(target=run, name=f"tolvex {function}", daemon=True)
        try:
            waiter.start()
            while not done.wait(INTERRUPT_CHECK):
                pass
        except KeyboardInterrupt:
            # Ctrl-C may come while the thread is still starting, before the
            # call has begun, and the library drops a cancel while no call
            # runs: it is asked again until the call has ended.
            if began.wait(5):
                cancel = _lib.optional("tolvex_cancel")
                cancel(handle)
                while not done.wait(INTERRUPT_CHECK):
                    cancel(handle)
            raise
        return result[0]

    @staticmethod
    def _timeout_ms(timeout: Optional[float]) -> int:
        if timeout is None:
            return -1
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or timeout < 0:
            raise ValueError(f"timeout {timeout!r}: seconds, or None to wait for the card")
        return min(int(timeout * 1000), 2**31 - 1)

    def _check_wait(self, r: int, function: str, what: str) -> None:
        if r != MSR_OK:
            raise self._error(r, function, what)

    # -------------------------------------------------------- reading ---
    @_operation
    def read(self, timeout: Optional[float] = None) -> Card:
        """Waits for a swipe and returns the three track texts (tolvex_read)."""
        bufs = [ctypes.create_string_buffer(_lib.TRACK_TEXT_SIZE) for _ in range(3)]
        return self._read_into("tolvex_read", "card read", bufs, Card.from_buffers, timeout)

    @_operation
    def read_raw(self, timeout: Optional[float] = None) -> RawCard:
        """Waits for a swipe and returns each track's raw bytes, in read order (tolvex_read_raw)."""
        bufs = [(ctypes.c_ubyte * _lib.RAW_TRACK_SIZE)() for _ in range(3)]
        return self._read_into("tolvex_read_raw", "raw card read", bufs, RawCard.from_buffers,
                               timeout)

    def _read_into(self, function: str, what: str, bufs: List[Any],
                   convert: Callable[[List[Any]], _T], timeout: Optional[float]) -> _T:
        """One of the library's reads into ``bufs``, converted; the buffers are
        zeroed whatever the read's end."""
        try:
            r = self._wait(function, what, self._timeout_ms(timeout), *bufs)
            self._check_wait(r, function, what)
            return convert(bufs)
        finally:
            wipe_buffers(bufs)

    def _verified(self, r: int, function: str, what: str,
                  expected: Sequence[object], read_back: Callable[[], Sequence[object]]) -> None:
        """Raises VerifyMismatch with (track, expected, read) for each track
        the library found different, else the failure the result is."""
        if r == TOLVEX_VERIFY_MISMATCH:
            mask = int(_lib.optional("tolvex_last_mismatch")(self._link(function)))
            back = read_back()
            mismatches = [(t, expected[t - 1], back[t - 1]) for t in (1, 2, 3)
                          if mask > 0 and mask & (1 << (t - 1))]
            e = self._error(r, function, what)
            raise VerifyMismatch(str(e), mismatches, code=r, function=function, name=e.name)
        self._check_wait(r, function, what)

    # -------------------------------------------------------- writing ---
    @_operation
    def write(self, track1: Optional[str] = None, track2: Optional[str] = None,
              track3: Optional[str] = None, *, verify: bool = False,
              timeout: Optional[float] = None) -> Optional[Card]:
        """Writes track texts (tolvex_write) and waits for the device's status.

        A track given as None or "" keeps what the card holds. With
        ``verify`` the library reads the card back (a second swipe) and
        compares each written track, sentinels aside; a difference raises
        VerifyMismatch. Returns the card read back when verifying, else None.
        Each text is checked against its track's ISO format before anything
        is sent: a character the format cannot hold, a sentinel inside the
        data or a text too long for a track raises ValueError naming the
        track, the character and its position.
        """
        texts = [track1 or "", track2 or "", track3 or ""]
        data = []
        for i, t in enumerate(texts):
            if not isinstance(t, str):
                raise TypeError(f"track{i + 1}: a str, not {type(t).__name__}")
            try:
                b = t.encode("latin-1")
            except UnicodeEncodeError:
                raise ValueError(f"track{i + 1}: track texts are 8-bit characters") from None
            if b"\0" in b:
                raise ValueError(f"track{i + 1}: a track text cannot hold NUL")
            if t:
                # Checked before anything is sent, as the tool checks it.
                check_track_text(i + 1, t, ISO[i])
            data.append(b)
        if not any(data):
            raise ValueError("nothing to write: give at least one track text")
        if sum(map(len, data)) > _lib.WRITE_TEXT_MAX:
            raise ValueError(f"the three texts hold {sum(map(len, data))} characters; "
                             f"one write takes at most {_lib.WRITE_TEXT_MAX}")
        r = self._wait("tolvex_write", "card write", *data, self._timeout_ms(timeout),
                       1 if verify else 0)
        back = cast(Optional[Card], _read_back(self, False) if verify else None)
        self._verified(r, "tolvex_write", "card write", texts,
                       lambda: back.tracks if back else ("", "", ""))
        return back

    @_operation
    def write_raw(self, raw: Union[RawCard, Sequence[bytes]], *, verify: bool = False,
                  timeout: Optional[float] = None) -> Optional[RawCard]:
        """Writes raw track bytes in read order, e.g. those of read_raw() (tolvex_write_raw).

        The bit order is reversed into the order the library's raw write
        takes, in buffers of the package's own (the library rewrites their
        count bytes). A blank (b"") track keeps what the card holds. With
        ``verify`` the library raw-reads the card back and compares each
        written track, trailing blank bytes aside. Returns the card read back
        when verifying.
        """
        card = raw if isinstance(raw, RawCard) else RawCard(raw)
        trimmed = [len(t.rstrip(b"\0")) or min(len(t), 1) for t in card.tracks]
        if not any(card.tracks):
            raise ValueError("nothing to write: every raw track is blank")
        if sum(trimmed) > _lib.RAW_WRITE_MAX:
            raise ValueError(f"the three raw tracks hold {sum(trimmed)} bytes; "
                             f"one raw write takes at most {_lib.RAW_WRITE_MAX}")
        bufs = card.write_buffers()
        try:
            r = self._wait("tolvex_write_raw", "raw card write", *bufs,
                           self._timeout_ms(timeout), 1 if verify else 0)
        finally:
            wipe_buffers(bufs)
        back = cast(Optional[RawCard], _read_back(self, True) if verify else None)
        self._verified(r, "tolvex_write_raw", "raw card write", card.tracks,
                       lambda: back.tracks if back else (b"", b"", b""))
        return back

    @_operation
    def erase(self, *tracks: int, verify: bool = False, timeout: Optional[float] = None) -> None:
        """Erases the given tracks (1, 2, 3; all three when none is given).

        The device's track selection byte has bit 0 for track 1, bit 1 for
        track 2 and bit 2 for track 3. With ``verify`` the library reads the
        card back and the erased tracks must be blank.
        """
        tracks = tracks or (1, 2, 3)
        mask = 0
        for t in tracks:
            if t not in (1, 2, 3):
                raise ValueError(f"track {t!r}: tracks are 1, 2 and 3")
            mask |= 1 << (t - 1)
        r = self._wait("tolvex_erase", "erase", mask, self._timeout_ms(timeout),
                       1 if verify else 0)
        back = cast(Optional[Card], _read_back(self, False) if verify else None)
        self._verified(r, "tolvex_erase", "erase", ("", "", ""),
                       lambda: back.tracks if back else ("", "", ""))

    @_operation
    def write_image(self, image: "CardImage", *, verify: bool = False,
                    timeout: Optional[float] = None) -> None:
        """Writes a card image: its coercivity first when it names one, then its raw
        bits when any track has them (text-only tracks encoded in their format),
        else its texts."""
        if image.coercivity is not None:
            self.coercivity = image.coercivity
        if any(t.raw is not None for t in image.tracks):
            self.write_raw(image.to_raw(), verify=verify, timeout=timeout)
        else:
            texts = [t.text or "" for t in image.tracks]
            self.write(*texts, verify=verify, timeout=timeout)

    # ------------------------------------------------------- settings ---
    @property
    @_operation
    def coercivity(self) -> str:
        """"high", "low", or "unknown" for another answer (tolvex_get_co_status).
        Set to "high" or "low" (tolvex_set_hico, tolvex_set_loco)."""
        status = ctypes.c_ubyte()
        self._call("tolvex_get_co_status", ctypes.byref(status), what="coercivity status")
        return {ord("H"): "high", ord("L"): "low"}.get(status.value, "unknown")

    @coercivity.setter
    @_operation
    def coercivity(self, value: str) -> None:
        fn = {"high": "tolvex_set_hico", "low": "tolvex_set_loco"}.get(value)
        if fn is None:
            raise ValueError(f"coercivity {value!r}: \"high\" or \"low\"")
        self._call(fn, what=f"setting {value} coercivity")

    @property
    @_operation
    def leading_zero(self) -> Tuple[int, int]:
        """The leading zeros of tracks 1 and 3, and of track 2 (tolvex_check_leading_zero)."""
        a, b = ctypes.c_int(), ctypes.c_int()
        self._call("tolvex_check_leading_zero", ctypes.byref(a), ctypes.byref(b),
                   what="leading zero query")
        return a.value, b.value

    @leading_zero.setter
    @_operation
    def leading_zero(self, value: Tuple[int, int]) -> None:
        track13, track2 = value
        self._call("tolvex_set_leading_zero", _byte(track13, "track13"), _byte(track2, "track2"),
                   what="setting the leading zeros")

    @_operation
    def select_bpi(self, bpi: int) -> None:
        """Sends the bits-per-inch selection byte (tolvex_select_bpi)."""
        self._call("tolvex_select_bpi", _byte(bpi, "bpi"), what="bits per inch selection")

    @_operation
    def set_bpc(self, track1: int, track2: int, track3: int) -> None:
        """Sets the bits per character of the three tracks (tolvex_set_bpc)."""
        self._call("tolvex_set_bpc", _byte(track1, "track1"), _byte(track2, "track2"),
                   _byte(track3, "track3"), what="bits per character setting")

    @property
    @_operation
    def firmware(self) -> str:
        """The firmware version text (tolvex_get_firmware_version)."""
        buf = (ctypes.c_ubyte * _lib.FIRMWARE_BUFFER_SIZE)()
        self._call("tolvex_get_firmware_version", buf, what="firmware version query")
        return bytes(buf[:8]).rstrip(b"\0").decode("latin-1")

    @property
    @_operation
    def model(self) -> str:
        """The device model character (tolvex_get_device_model)."""
        m = ctypes.c_ubyte()
        self._call("tolvex_get_device_model", ctypes.byref(m), what="device model query")
        return chr(m.value)

    @_operation
    def comm_test(self) -> None:
        """The communication test (tolvex_comm_test); raises when the device fails it."""
        self._call("tolvex_comm_test", what="communication test")

    @_operation
    def ram_test(self) -> None:
        """The device's RAM test (tolvex_ram_test)."""
        self._call("tolvex_ram_test", what="RAM test")

    @_operation
    def sensor_test(self) -> None:
        """Starts the device's sensor test (tolvex_sensor_test)."""
        self._call("tolvex_sensor_test", what="sensor test")

    @_operation
    def reset(self) -> None:
        """Resets the device (tolvex_reset); it stops waiting for a card."""
        self._call("tolvex_reset", what="reset")

    @_operation
    def leds(self, which: str) -> None:
        """LEDs: "off", "on" (all), "green", "yellow" or "red"."""
        fn = {"off": "tolvex_all_led_off", "on": "tolvex_all_led_on",
              "green": "tolvex_green_led_on", "yellow": "tolvex_yellow_led_on",
              "red": "tolvex_red_led_on"}.get(which)
        if fn is None:
            raise ValueError(f"leds {which!r}: off, on, green, yellow or red")
        self._call(fn, what="LED command")


def _read_back(dev: Device, raw: bool) -> Optional[Union[Card, RawCard]]:
    """The card the library read back for the last verify on the link (None
    from a library that does not keep it)."""
    function = "tolvex_last_raw_read_back" if raw else "tolvex_last_read_back"
    fn = getattr(_lib.dll(), function, None)
    if fn is None:
        return None
    bufs: List[Any] = ([(ctypes.c_ubyte * _lib.RAW_TRACK_SIZE)() for _ in range(3)] if raw else
                       [ctypes.create_string_buffer(_lib.TRACK_TEXT_SIZE) for _ in range(3)])
    try:
        if int(fn(dev._link(function), *bufs)) != MSR_OK:
            return None
        return RawCard.from_buffers(bufs) if raw else Card.from_buffers(bufs)
    finally:
        wipe_buffers(bufs)


def _close_all() -> None:
    for d in list(_devices):
        d.close()


atexit.register(_close_all)


def _byte(v: int, what: str) -> int:
    if not isinstance(v, int) or not 0 <= v <= 255:
        raise ValueError(f"{what} {v!r}: a value 0 to 255")
    return v

