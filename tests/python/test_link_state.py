"""Reader.wait_connected: the link coming up, awaited without polling stats()."""

import threading
import time

import pytest

import _creader
from creader.testing import VirtualDevice
from ptys import PATIENCE, ctrl_c_after

PATIENCE_MS = int(PATIENCE * 1000)


def test_true_at_once_when_open_false_after_the_time_out_when_not():
    with VirtualDevice() as device, _creader.Reader(device.path) as reader:
        start = time.monotonic()
        assert reader.wait_connected(PATIENCE_MS)
        assert reader.wait_connected(0)
        assert time.monotonic() - start < PATIENCE / 2
    missing = _creader.Reader("/nonexistent/ttyACM3")
    for started in (False, True):
        if started:
            missing.start()
        start = time.monotonic()
        assert not missing.wait_connected(150)
        assert 0.13 < time.monotonic() - start < PATIENCE
        assert not missing.wait_connected(0) and not missing.wait_connected(-5)
    missing.stop()
    with pytest.raises(TypeError):
        missing.wait_connected(1.5)


def test_wakes_when_the_device_comes_back_not_at_its_time_out():
    with VirtualDevice() as device, _creader.Reader(device.path) as reader:
        assert reader.wait_connected(PATIENCE_MS)
        device.unplug()
        deadline = time.monotonic() + PATIENCE
        while reader.stats()["connected"] and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not reader.wait_connected(0)
        ticks = []
        counting = threading.Event()
        counting.set()

        def count():
            while counting.is_set():
                ticks.append(1)
                time.sleep(0.001)

        counter = threading.Thread(target=count)
        replug = threading.Timer(0.3, device.replug)
        counter.start()
        replug.start()
        start = time.monotonic()
        try:
            assert reader.wait_connected(PATIENCE_MS)
        finally:
            counting.clear()
            counter.join()
            replug.join()
        waited = time.monotonic() - start
    assert 0.25 < waited < PATIENCE / 2
    assert len(ticks) > 10  # the interpreter lock was free while it waited


def test_ctrl_c_interrupts_the_wait():
    reader = _creader.Reader("/nonexistent/ttyACM3")
    reader.start()
    try:
        start = time.monotonic()
        with pytest.raises(KeyboardInterrupt), ctrl_c_after(0.2):
            reader.wait_connected(60_000)
        assert time.monotonic() - start < 5
    finally:
        reader.stop()
