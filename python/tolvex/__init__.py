"""Tolvex: read and write magnetic-stripe cards from Python.

A pure-Python package over the Tolvex library (libtolvex.so, tolvex.dll)::

    import tolvex
    with tolvex.open("auto") as dev:           # "COM3", "/dev/ttyUSB0", "HID", "HID:<path>"
        card = dev.read(timeout=30)            # waits for a swipe
        print(card.track1, card.iso.pan_masked)
        dev.write(track2=";1234567890=2512?", verify=True)

The library holds one link per process, so one Device is open at a time.
Errors are exceptions under TolvexError (see tolvex.errors).
"""

from __future__ import annotations

import ctypes
from typing import Callable, Optional

from . import _lib
from .cards import Card, RawCard
from .codec import (ISO, ISO1, ISO2, ISO3, DecodeError, TrackFormat, decode_track, encode_track,
                    reverse_bits)
from . import device
from .device import Device, DeviceEntry, list_devices, open
from .errors import (Cancelled, CardImageError, DeviceNotFound, InvalidArgument, LibraryNotFound,
                     LinkBusy, LinkError, NoAnswer, NoCard, ProtocolError, ReadFailed, TolvexError,
                     VerifyMismatch, WriteFailed)
from . import formats
from .image import CardImage, TrackImage
from .iso import IsoFields
from .watch import DeviceEvent, Watch, watch

__version__ = "2.1.0"

__all__ = [
    "open", "Device", "list_devices", "DeviceEntry", "version", "library_version_text",
    "library_path", "Card", "RawCard", "IsoFields", "CardImage", "TrackImage", "TrackFormat",
    "ISO", "ISO1", "ISO2", "ISO3", "decode_track", "encode_track", "reverse_bits", "DecodeError",
    "trace_file", "trace", "TolvexError", "LibraryNotFound", "LinkError", "DeviceNotFound",
    "LinkBusy", "NoAnswer", "ProtocolError", "ReadFailed", "WriteFailed", "VerifyMismatch",
    "NoCard", "Cancelled", "InvalidArgument", "CardImageError", "formats", "watch", "Watch",
    "DeviceEvent",
]


def version() -> str:
    """The loaded library's version, "MAJOR.MINOR.PATCH" (tolvex_version)."""
    v = _lib.optional("tolvex_version")()
    return f"{v >> 16}.{(v >> 8) & 0xFF}.{v & 0xFF}"


def library_version_text() -> str:
    """The loaded library's version text, "Tolvex v2.0" (MSR_GetDLL_Ver)."""
    buf = ctypes.create_string_buffer(_lib.VERSION_BUFFER_SIZE)
    with _lib.lock:
        _lib.dll().MSR_GetDLL_Ver(buf)
    return buf.value.decode("latin-1")


def library_path() -> str:
    """The file the library was loaded from (loading it if needed)."""
    return _lib.dll()._name


_trace_keep: Optional[object] = None


def trace_file(path: Optional[str], data: bool = False) -> None:
    """Traces every frame sent and every reply received into ``path`` (None
    stops), on every open Device and each one opened while it is on.

    Card data shows as its length only unless ``data`` is True. Each link
    writes the file afresh: trace into one file while one Device is open.
    """
    if path is None:
        device.set_trace(None)
        return
    device.set_trace(("file", str(path).encode(), _lib.TRACE_DATA if data else 0))


def trace(callback: Optional[Callable[[str], None]], data: bool = False) -> None:
    """Calls ``callback(line)`` for every trace line of every open Device and
    each one opened while it is on (None stops), on the thread that runs the
    command. Card data shows as its length only unless ``data``."""
    global _trace_keep
    if callback is None:
        device.set_trace(None)
        _trace_keep = None
        return

    report = callback

    def on_line(_context: object, line: bytes) -> None:
        try:
            report(line.decode("utf-8", "replace"))
        except Exception:  # an exception must not unwind through the C library
            pass

    c_fn = _lib.TraceFn(on_line)
    device.set_trace(("callback", c_fn, _lib.TRACE_DATA if data else 0))
    _trace_keep = c_fn
