"""Readers and serial ports as they arrive and leave: watch().

::

    with tolvex.watch() as events:          # an iterator; leaving the block stops it
        for e in events:
            print(e.event, e.device.name, e.id)

    w = tolvex.watch(lambda e: print(e))    # or a callback, on the library's thread
    ...
    w.stop()

The first events are an "arrived" for each device present (as
list_devices() gives them); then "arrived" or "left" for each card reader
on USB HID and each serial port on USB as the system reports it. A
departure carries the description its arrival had. ``id`` is the device's
stable id (a USB serial number with its transport, a by-id path, ...), the
same after a replug on another node, and what open() takes.

One watch runs per process (the library's rule): a second raises TolvexError.
"""

from __future__ import annotations

import ctypes
import queue
import threading
from dataclasses import dataclass
from typing import Callable, Iterator, Optional

from . import _lib
from .device import DeviceEntry, _entry_of
from .errors import TolvexError

ARRIVED = 1
LEFT = 2


@dataclass(frozen=True)
class DeviceEvent:
    """One event of watch(): ``event`` is "arrived" or "left"."""

    event: str
    device: DeviceEntry
    id: str


class Watch:
    """A running watch: an iterator of DeviceEvents (without a callback),
    a context manager, and stop(). Stopping ends the iteration."""

    _end = object()

    def __init__(self, callback: Optional[Callable[[DeviceEvent], None]]) -> None:
        self._callback = callback
        self._queue: "queue.Queue[object]" = queue.Queue()
        self._stopped = False
        self._stop_lock = threading.Lock()

        def on_event(_context: object, event: int, info: "ctypes._Pointer[_lib.DeviceInfo]") -> None:
            try:
                # The info is the first member of a tolvex_device_entry: its id follows.
                device = _entry_of(ctypes.cast(info, ctypes.POINTER(_lib.DeviceEntry)).contents)
                e = DeviceEvent("arrived" if event == ARRIVED else "left", device, device.id)
                if self._callback is not None:
                    self._callback(e)
                else:
                    self._queue.put(e)
            except Exception:  # an exception must not unwind through the C library
                pass

        self._c_fn = _lib.WatchFn(on_event)
        # Not under _lib.lock: a callback may call into the library, and
        # stop() waits for the callback to return.
        started = _lib.optional("tolvex_watch_start")(self._c_fn, None)
        if started != 1:
            raise TolvexError("cannot watch for devices: a watch runs already, or this system "
                              "gives no device notices", function="tolvex_watch_start")

    def stop(self) -> None:
        """Ends the watch; once it returns no callback runs. Safe to call twice,
        and from inside the callback."""
        with self._stop_lock:
            if self._stopped:
                return
            self._stopped = True
        _lib.optional("tolvex_watch_stop")()
        self._queue.put(Watch._end)

    close = stop

    def __iter__(self) -> Iterator[DeviceEvent]:
        return self

    def __next__(self) -> DeviceEvent:
        if self._callback is not None:
            raise TypeError("a watch with a callback is not iterated")
        item = self._queue.get()
        if item is Watch._end:
            self._queue.put(Watch._end)
            raise StopIteration
        return item  # type: ignore[return-value]

    def get(self, timeout: Optional[float] = None) -> Optional[DeviceEvent]:
        """The next event, or None when none came within ``timeout`` seconds
        or the watch has stopped."""
        try:
            item = self._queue.get(timeout=timeout)
        except queue.Empty:
            return None
        if item is Watch._end:
            self._queue.put(Watch._end)
            return None
        return item  # type: ignore[return-value]

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def __del__(self) -> None:
        try:
            self.stop()
        except Exception:
            pass


def watch(callback: Optional[Callable[[DeviceEvent], None]] = None) -> Watch:
    """Starts watching readers and serial ports (tolvex_watch_start).

    Without ``callback``: iterate the returned Watch (each next() waits for
    an event) and stop() it, or use it in a ``with`` block. With
    ``callback``: it is called with each DeviceEvent on a thread of the
    library's own until stop(); it may call stop() itself.
    """
    return Watch(callback)
