"""tolvex.watch() on the platform's own device notices (no device comes or
goes on the machine the tests run on; the VM tests plug real ones): the
devices present first, each once, in both forms; stop ends the iteration and
the callbacks, also from inside a callback."""

from __future__ import annotations

import threading
import time

import pytest

import tolvex


def present():
    return [(e.name, e.serial_number) for e in tolvex.list_devices()]


def test_the_iterator_gives_each_device_present_then_ends_when_stopped():
    with tolvex.watch() as events:
        seen = [events.get(timeout=5) for _ in present()]
        assert events.get(timeout=0.3) is None  # nothing more comes
    assert all(e is not None and e.event == "arrived" for e in seen)
    assert [(e.device.name, e.device.serial_number) for e in seen] == present()
    assert all(e.id for e in seen)
    assert list(events) == []  # stopped: the iteration ends


def test_a_second_watch_is_refused_while_one_runs():
    with tolvex.watch():
        with pytest.raises(tolvex.TolvexError, match="a watch runs already"):
            tolvex.watch()
    tolvex.watch().stop()  # and is had again once the first stopped


def test_the_callback_form_and_a_stop_from_inside_the_callback():
    got = []
    done = threading.Event()
    w = None

    def on_event(e):
        got.append(e)
        w.stop()
        done.set()

    w = tolvex.watch(on_event)
    if not present():
        w.stop()
        pytest.skip("no device is listed on this machine")
    assert done.wait(5)
    time.sleep(0.2)
    assert len(got) == 1, "callbacks came after the stop"
    w.stop()
