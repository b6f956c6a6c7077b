"""The link to the reader/writer: open(), Device, list_devices()."""

from __future__ import annotations

import atexit
import ctypes
import dataclasses
import functools
import threading
import time
from dataclasses import dataclass
from typing import (TYPE_CHECKING, Any, Callable, List, Optional, Sequence, Tuple, TypeVar, Union,
                    cast)

from . import _lib
from .cards import Card, RawCard, wipe_buffers
from .codec import ISO, check_track_text, reverse_bits, strip_sentinels
from .errors import (Cancelled, DeviceNotFound, LinkBusy, NoCard, TolvexError, VerifyMismatch,
                     from_code)

if TYPE_CHECKING:
    from .image import CardImage

MSR_OK = 48
#: How often a wait for a card asks the library whether the reply has begun.
POLL_INTERVAL = 0.01
DEFAULT_BAUD = 9600

_active: Optional["Device"] = None


_F = TypeVar("_F", bound=Callable[..., Any])


def _operation(method: _F) -> _F:
    """Runs a Device method alone on its link: a command sent while another
    thread waits for a card would drop that card's reply."""

    @functools.wraps(method)
    def run(self: "Device", *args: Any, **kwargs: Any) -> Any:
        with self._op_lock:
            return method(self, *args, **kwargs)

    return cast(_F, run)


@dataclass(frozen=True)
class DeviceEntry:
    """One reader or serial port found by list_devices().

    ``name`` is what to pass to open(): "COM3", "/dev/ttyUSB0" or "HID:<path>".
    ``vendor_id`` and ``product_id`` are None when not known. After
    list_devices(probe=True), ``answers`` tells whether the device passed the
    communication test, with its ``model`` and ``firmware`` when it did or
    the ``problem`` when it did not; they are None without a probe.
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


def _text(b: bytes) -> str:
    return b.decode("utf-8", "replace")


def list_devices(probe: bool = False, baud: int = 9600) -> List[DeviceEntry]:
    """The serial ports and HID readers present (tolvex_list_devices).

    Opens nothing and needs no link, unless ``probe``: then each device is
    opened in turn at ``baud``, asked for the communication test, its model
    and firmware, and closed again (no link may be open meanwhile).
    """
    entries = _listed()
    if not probe:
        return entries
    with _lib.lock:
        if _active is not None:
            raise LinkBusy(f"cannot probe the devices: the link to {_active.port} is open")
        return [_probe(e, baud) for e in entries]


def _probe(entry: DeviceEntry, baud: int) -> DeviceEntry:
    try:
        _init_link(entry.name, baud)
    except DeviceNotFound as e:
        return dataclasses.replace(entry, answers=False, problem=str(e))
    try:
        dev = Device(entry.name, baud)
        dev.comm_test()
        return dataclasses.replace(entry, answers=True, model=dev.model, firmware=dev.firmware)
    except TolvexError as e:
        return dataclasses.replace(entry, answers=False, problem=str(e))
    finally:
        _lib.dll().MSR_ExitComm()


def _listed() -> List[DeviceEntry]:
    fn = _lib.optional("tolvex_list_devices")
    capacity = 16
    while True:
        arr = (_lib.DeviceInfo * capacity)()
        with _lib.lock:
            n = fn(arr, capacity)
        if n < 0:
            raise from_code(n, "tolvex_list_devices", "listing the devices")
        if n <= capacity:
            break
        capacity = n
    return [_entry_of(d) for d in arr[:n]]


def _entry_of(d: _lib.DeviceInfo) -> DeviceEntry:
    """One tolvex_device_info as a DeviceEntry."""
    return DeviceEntry(
        kind="hid" if d.kind == _lib.DEVICE_HID else "serial",
        name=_text(d.name), path=_text(d.path), description=_text(d.description),
        hardware_id=_text(d.hardware_id), serial_number=_text(d.serial_number),
        vendor_id=None if d.vendor_id < 0 else d.vendor_id,
        product_id=None if d.product_id < 0 else d.product_id)


def _last_open_error() -> Tuple[Optional[int], str]:
    fn = getattr(_lib.dll(), "tolvex_last_open_error", None)
    if fn is None:
        return None, "the library gives no detail"
    buf = ctypes.create_string_buffer(512)
    code = int(fn(buf, len(buf)))
    return code, _text(buf.value) or "the library gives no detail"


def _init_link(port: str, baud: int) -> None:
    """Opens the library's link to ``port``; raises DeviceNotFound."""
    dll = _lib.dll()
    with _lib.lock:
        if port.startswith("HID:"):
            function = "tolvex_open_hid"
            ok = _lib.optional(function)(port.encode("utf-8"))
        else:
            function = "MSR_InitComm"
            ok = dll.MSR_InitComm(port.encode("utf-8"), baud)
        if ok == 1:
            return
        os_error, os_message = _last_open_error()
    # The library's text names the port: "open /dev/ttyUSB9: No such file or directory".
    message = "cannot " + os_message if os_message.startswith("open ") else \
        f"cannot open {port}: {os_message}"
    raise DeviceNotFound(message, os_error=os_error, os_message=os_message, function=function)


def _check(port: str) -> None:
    """The communication test; closes the link and raises when it fails."""
    dll = _lib.dll()
    with _lib.lock:
        r = dll.MSR_CommTest()
        if r == MSR_OK:
            return
        dll.MSR_ExitComm()
    what = f"no answer from the device on {port}" if r == -2 else f"communication test on {port}"
    raise from_code(r, "MSR_CommTest", what)


def _choose_auto(baud: int) -> str:
    entries = [_probe(e, baud) for e in list_devices()]
    answering = [e.name for e in entries if e.answers]
    looked = [f"{e.name} ({e.problem})" for e in entries if not e.answers]
    if len(answering) == 1:
        return answering[0]
    if answering:
        raise DeviceNotFound("several readers answer: " + ", ".join(answering) + "; name one")
    raise DeviceNotFound("no reader found" + (": looked at " + ", ".join(looked) if looked else
                                              ": no serial port or HID reader present"))


def open(port: str = "auto", baud: int = DEFAULT_BAUD, *, check: bool = True) -> "Device":
    """Opens the link to the reader and returns the Device (a context manager).

    ``port``: "COM3" or "/dev/ttyUSB0" (a name without "/" is taken under
    /dev/ on Linux), "HID" for the last reader on USB HID, "HID:<path>" for
    that reader (as list_devices() names it), or "auto": the one reader among
    list_devices() that answers the communication test.

    The library holds one link per process: while a Device is open, a
    second open() raises LinkBusy instead of sharing the first port.
    With ``check`` (the default) the device must pass the communication test
    (MSR_CommTest), so that a dead or wrong device fails here (NoAnswer,
    ProtocolError) rather than at the first read.
    """
    global _active
    if not isinstance(port, str) or not port:
        raise ValueError("port: a name such as \"COM3\", \"/dev/ttyUSB0\", \"HID\" or \"auto\"")
    if not isinstance(baud, int) or baud <= 0:
        raise ValueError(f"baud {baud!r}: a positive baud rate")
    with _lib.lock:
        if _active is not None:
            raise LinkBusy(f"cannot open {port}: the link to {_active.port} is open, and the "
                           "library holds one link per process; close it first")
        name = _choose_auto(baud) if port == "auto" else port
        _init_link(name, baud)
        if check:
            _check(name)
        _active = Device(name, baud)
        return _active


def _close_active() -> None:
    if _active is not None:
        _active.close()


atexit.register(_close_active)


class Device:
    """An open link to the reader/writer. Made by tolvex.open().

    Card operations wait for a swipe: ``timeout`` is in seconds, None waits
    until a card comes (or cancel(), or Ctrl-C). When the wait ends without a
    card (NoCard, Cancelled, KeyboardInterrupt) the device is reset, so that
    it no longer waits for a card either.

    Methods may be called from any thread; each runs alone on the link (a
    second thread waits for the first to finish). cancel() may be called
    from another thread while one waits for a card.
    """

    def __init__(self, port: str, baud: int) -> None:
        self.port = port
        self.baud = baud
        self._closed = False
        self._closing = False  # close() waits for the operation it ends
        self._cancel = threading.Event()
        self._op_lock = threading.RLock()

    # ------------------------------------------------------------ link ---
    def close(self) -> None:
        """Closes the link (MSR_ExitComm); a wait for a card in another thread
        ends first, with Cancelled. Closing twice does nothing."""
        global _active
        self._closing = True
        self._cancel.set()
        with self._op_lock, _lib.lock:
            if self._closed:
                return
            self._closed = True
            _lib.dll().MSR_ExitComm()
            if _active is self:
                _active = None

    @property
    def closed(self) -> bool:
        return self._closed

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<tolvex.Device {self.port!r}{' closed' if self._closed else ''}>"

    def _call(self, function: str, *args: object, what: str = "") -> int:
        if self._closed:
            raise TolvexError(f"the link to {self.port} is closed", function=function)
        with _lib.lock:
            r = int(getattr(_lib.dll(), function)(*args))
        if r != MSR_OK:
            raise self._error(r, function, what)
        return r

    def _error(self, code: int, function: str, what: str, polling: bool = False) -> TolvexError:
        if code == -2:
            what = f"no answer from the device on {self.port}"
        else:
            what = f"{what or function} on {self.port}"
        return from_code(code, function, what, polling)

    # ------------------------------------------------------- waiting ---
    def cancel(self) -> None:
        """Ends a wait for a card in another thread: it raises Cancelled."""
        self._cancel.set()

    def _wait(self, poll: Callable[[], int], function: str, what: str,
              timeout: Optional[float]) -> None:
        if timeout is not None and timeout < 0:
            raise ValueError(f"timeout {timeout!r}: seconds, or None to wait for the card")
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            while True:
                with _lib.lock:
                    r = poll()
                if r == MSR_OK:
                    return
                if r != 0:
                    raise self._error(r, function, what, polling=True)
                if self._cancel.is_set() or self._closing:
                    self._reset_quietly()
                    raise Cancelled(f"{what} on {self.port}: cancelled; the device was reset")
                if deadline is not None and time.monotonic() >= deadline:
                    self._reset_quietly()
                    raise NoCard(f"{what} on {self.port}: no card swiped within {timeout:g} s")
                self._cancel.wait(POLL_INTERVAL)
        except KeyboardInterrupt:
            self._reset_quietly()
            raise
        finally:
            self._cancel.clear()

    def _reset_quietly(self) -> None:
        with _lib.lock:
            _lib.dll().MSR_Reset()

    def _status(self, what: str, timeout: Optional[float]) -> None:
        dll = _lib.dll()
        self._wait(dll.MSR_Get_Write_Erase_Status, "MSR_Get_Write_Erase_Status", what, timeout)

    # -------------------------------------------------------- reading ---
    @_operation
    def read(self, timeout: Optional[float] = None) -> Card:
        """Waits for a swipe and returns the three track texts (MSR_Read)."""
        self._cancel.clear()
        self._call("MSR_Read", what="card read")
        bufs = [ctypes.create_string_buffer(_lib.TRACK_TEXT_SIZE) for _ in range(3)]
        self._wait(lambda: int(_lib.dll().MSR_Get_Read_Data(*bufs)), "MSR_Get_Read_Data",
                   "card read", timeout)
        return Card.from_buffers(bufs)

    @_operation
    def read_raw(self, timeout: Optional[float] = None) -> RawCard:
        """Waits for a swipe and returns each track's raw bytes, in read order (MSR_Raw_Read)."""
        self._cancel.clear()
        self._call("MSR_Raw_Read", what="raw card read")
        bufs = [(ctypes.c_ubyte * _lib.RAW_TRACK_SIZE)() for _ in range(3)]
        self._wait(lambda: int(_lib.dll().MSR_Get_RawRead_Data(*bufs)), "MSR_Get_RawRead_Data",
                   "raw card read", timeout)
        return RawCard.from_buffers(bufs)

    # -------------------------------------------------------- writing ---
    @_operation
    def write(self, track1: Optional[str] = None, track2: Optional[str] = None,
              track3: Optional[str] = None, *, verify: bool = False,
              timeout: Optional[float] = None) -> Optional[Card]:
        """Writes track texts (MSR_Write) and waits for the device's status.

        A track given as None or "" keeps what the card holds. With
        ``verify`` the card is read back (a second swipe) and each written
        track compared, sentinels aside; a difference raises VerifyMismatch.
        Returns the card read back when verifying, else None. Each text is
        checked against its track's ISO format before anything is sent: a
        character the format cannot hold, a sentinel inside the data or a
        text too long for a track raises ValueError naming the track, the
        character and its position.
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
        self._cancel.clear()
        self._call("MSR_Write", *data, what="card write")
        self._status("card write", timeout)
        if not verify:
            return None
        card = self.read(timeout)
        mismatches = [(i + 1, t, card.tracks[i]) for i, t in enumerate(texts)
                      if t and strip_sentinels(t, ISO[i]) != strip_sentinels(card.tracks[i], ISO[i])]
        if mismatches:
            raise VerifyMismatch(_mismatch_message(self.port, mismatches), mismatches)
        return card

    @_operation
    def write_raw(self, raw: Union[RawCard, Sequence[bytes]], *, verify: bool = False,
                  timeout: Optional[float] = None) -> Optional[RawCard]:
        """Writes raw track bytes in read order, e.g. those of read_raw() (MSR_Raw_Write).

        The bit order is reversed into the order the library's raw write
        takes, in buffers of the package's own (the library rewrites their
        count bytes). A blank (b"") track keeps what the card holds. With
        ``verify`` the card is raw-read back and each written track compared,
        trailing blank bytes aside. Returns the card read back when verifying.
        """
        card = raw if isinstance(raw, RawCard) else RawCard(raw)
        trimmed = [len(t.rstrip(b"\0")) or min(len(t), 1) for t in card.tracks]
        if not any(card.tracks):
            raise ValueError("nothing to write: every raw track is blank")
        if sum(trimmed) > _lib.RAW_WRITE_MAX:
            raise ValueError(f"the three raw tracks hold {sum(trimmed)} bytes; "
                             f"one raw write takes at most {_lib.RAW_WRITE_MAX}")
        bufs = card.write_buffers()
        self._cancel.clear()
        try:
            self._call("MSR_Raw_Write", *bufs, what="raw card write")
        finally:
            wipe_buffers(bufs)
        self._status("raw card write", timeout)
        if not verify:
            return None
        back = self.read_raw(timeout)
        mismatches = [(i + 1, t, back.tracks[i]) for i, t in enumerate(card.tracks)
                      if t and t.rstrip(b"\0") != back.tracks[i].rstrip(b"\0")]
        if mismatches:
            raise VerifyMismatch(_mismatch_message(self.port, mismatches), mismatches)
        return back

    @_operation
    def erase(self, *tracks: int, verify: bool = False, timeout: Optional[float] = None) -> None:
        """Erases the given tracks (1, 2, 3; all three when none is given).

        The device's track selection byte has bit 0 for track 1, bit 1 for
        track 2 and bit 2 for track 3. With ``verify`` the card is read back
        and the erased tracks must be blank.
        """
        tracks = tracks or (1, 2, 3)
        mask = 0
        for t in tracks:
            if t not in (1, 2, 3):
                raise ValueError(f"track {t!r}: tracks are 1, 2 and 3")
            mask |= 1 << (t - 1)
        self._cancel.clear()
        self._call("MSR_Erase", mask, what="erase")
        self._status("erase", timeout)
        if verify:
            card = self.read(timeout)
            mismatches = [(t, "", card.tracks[t - 1]) for t in sorted(set(tracks))
                          if card.tracks[t - 1]]
            if mismatches:
                raise VerifyMismatch(_mismatch_message(self.port, mismatches), mismatches)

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
        """"high", "low", or "unknown" for another answer (MSR_Get_CoStatus).
        Set to "high" or "low" (MSR_Set_HiCo, MSR_Set_LoCo)."""
        status = ctypes.c_ubyte()
        self._call("MSR_Get_CoStatus", ctypes.byref(status), what="coercivity status")
        return {ord("H"): "high", ord("L"): "low"}.get(status.value, "unknown")

    @coercivity.setter
    @_operation
    def coercivity(self, value: str) -> None:
        fn = {"high": "MSR_Set_HiCo", "low": "MSR_Set_LoCo"}.get(value)
        if fn is None:
            raise ValueError(f"coercivity {value!r}: \"high\" or \"low\"")
        self._call(fn, what=f"setting {value} coercivity")

    @property
    @_operation
    def leading_zero(self) -> Tuple[int, int]:
        """The leading zeros of tracks 1 and 3, and of track 2 (MSR_Check_Leading_Zero)."""
        a, b = ctypes.c_int(), ctypes.c_int()
        self._call("MSR_Check_Leading_Zero", ctypes.byref(a), ctypes.byref(b),
                   what="leading zero query")
        return a.value, b.value

    @leading_zero.setter
    @_operation
    def leading_zero(self, value: Tuple[int, int]) -> None:
        track13, track2 = value
        self._call("MSR_Set_Leading_Zero", _byte(track13, "track13"), _byte(track2, "track2"),
                   what="setting the leading zeros")

    @_operation
    def select_bpi(self, bpi: int) -> None:
        """Sends the bits-per-inch selection byte (MSR_Select_BPI)."""
        self._call("MSR_Select_BPI", _byte(bpi, "bpi"), what="bits per inch selection")

    @_operation
    def set_bpc(self, track1: int, track2: int, track3: int) -> None:
        """Sets the bits per character of the three tracks (MSR_Set_BPC)."""
        self._call("MSR_Set_BPC", _byte(track1, "track1"), _byte(track2, "track2"),
                   _byte(track3, "track3"), what="bits per character setting")

    @property
    @_operation
    def firmware(self) -> str:
        """The firmware version text (MSR_Get_Firmware_Version)."""
        buf = (ctypes.c_ubyte * _lib.FIRMWARE_BUFFER_SIZE)()
        self._call("MSR_Get_Firmware_Version", buf, what="firmware version query")
        return bytes(buf[:8]).rstrip(b"\0").decode("latin-1")

    @property
    @_operation
    def model(self) -> str:
        """The device model character (MSR_Get_Device_Model)."""
        m = ctypes.c_ubyte()
        self._call("MSR_Get_Device_Model", ctypes.byref(m), what="device model query")
        return chr(m.value)

    @_operation
    def comm_test(self) -> None:
        """The communication test (MSR_CommTest); raises when the device fails it."""
        self._call("MSR_CommTest", what="communication test")

    @_operation
    def ram_test(self) -> None:
        """The device's RAM test (MSR_Ram_Test)."""
        self._call("MSR_Ram_Test", what="RAM test")

    @_operation
    def sensor_test(self) -> None:
        """Starts the device's sensor test (MSR_Sensor_Test)."""
        self._call("MSR_Sensor_Test", what="sensor test")

    @_operation
    def reset(self) -> None:
        """Resets the device (MSR_Reset); it stops waiting for a card."""
        self._call("MSR_Reset", what="reset")

    @_operation
    def leds(self, which: str) -> None:
        """LEDs: "off", "on" (all), "green", "yellow" or "red"."""
        fn = {"off": "MSR_All_LED_Off", "on": "MSR_All_LED_On", "green": "MSR_Green_LED_On",
              "yellow": "MSR_Yellow_LED_On", "red": "MSR_Red_LED_On"}.get(which)
        if fn is None:
            raise ValueError(f"leds {which!r}: off, on, green, yellow or red")
        self._call(fn, what="LED command")


def _byte(v: int, what: str) -> int:
    if not isinstance(v, int) or not 0 <= v <= 255:
        raise ValueError(f"{what} {v!r}: a value 0 to 255")
    return v


def _track_text(raw: bytes) -> str:
    # The buffer holds the characters through "?" and a NUL; "" when blank.
    if raw[0] == 0:
        return ""
    end = raw.find(b"?") + 1 or raw.find(b"\0")
    return raw[:end].decode("latin-1")


def _mismatch_message(port: str, mismatches: Sequence[Tuple[int, object, object]]) -> str:
    parts = [f"track {t}: wrote {e!r}, read {r!r}" for t, e, r in mismatches]
    return f"verify on {port}: the card read back differs: " + "; ".join(parts)

