"""Unplug and replug over ptys behind a symlink, as /dev/serial/by-id/... is:
the Reader reopens the device when its path comes back, not on the watchdog's
10 s timer, and it keeps a device to itself."""

import os
import re
import time

import pytest

import _creader
import reference_wire as ref
from ptys import PATIENCE, PtyDevice, poll_all

# Far below the watchdog's 10 s spacing between timed attempts: a first frame
# later than this came from the timer, not from the path's return.
EVENT_DRIVEN_S = 3.0


def unplug(device: PtyDevice, link) -> None:
    """The device dies and its path goes away, as on a cable pull."""
    device.close()
    link.unlink()


def plug(link, device: PtyDevice) -> float:
    """The path appears, pointing at `device`; the time it did."""
    link.parent.mkdir(parents=True, exist_ok=True)
    staged = link.with_name(link.name + ".new")
    staged.symlink_to(device.path)
    appeared = time.monotonic()
    staged.replace(link)  # one rename, as udev makes its links
    return appeared


def first_frame_after(reader, device: PtyDevice, since: float, seq: int) -> float:
    """The peer writes a frame every 5 ms until the Reader has one: seconds
    from `since` to the first frame in hand."""
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        device.write(ref.encode_framed(1, seq, 0, b"hello again"))
        if any(f.seq == seq for f in reader.poll_batch(5)):
            return time.monotonic() - since
    raise AssertionError(f"no frame within {PATIENCE} s of the path's return")


def check_link_both_ways(reader, device: PtyDevice, seq: int) -> None:
    reader.poll_batch(0)
    device.write(b"".join(ref.encode_framed(2, seq + k, 0, b"after %d" % k) for k in range(10)))
    assert [f.seq for f in poll_all(reader, 10)] == [seq + k for k in range(10)]
    reader.send(3, seq, 0, b"reply")
    assert [f[1] for f in device.read_frames(1)] == [seq]


def comes_back(reader, link, device: PtyDevice, seq: int, what: str) -> None:
    """Points `link` at `device`; the Reader must be reading it well within
    the watchdog's spacing, and then both ways."""
    appeared = plug(link, device)
    took = first_frame_after(reader, device, appeared, seq)
    print(f"\n{what}: first frame {took * 1000:.1f} ms after the path changed")
    assert took < EVENT_DRIVEN_S
    device.release_slave()
    check_link_both_ways(reader, device, seq + 100)


def reader_on(link, device: PtyDevice):
    """A started Reader on `link`, pointed at `device`, with the link checked
    both ways. A failed check leaves the stopping to the Reader's deletion."""
    plug(link, device)
    reader = _creader.Reader(str(link))
    reader.start()
    device.release_slave()
    check_link_both_ways(reader, device, 100)
    return reader


@pytest.mark.parametrize("gone_s", [0.3, 2.0])
def test_device_back_after_a_short_unplug(tmp_path, gone_s):
    link = tmp_path / "by-id" / "usb-kelpo"
    device = PtyDevice()
    reader = reader_on(link, device)
    try:
        for cycle in range(3):
            unplug(device, link)
            time.sleep(gone_s)
            device = PtyDevice()
            comes_back(reader, link, device, 1000 * (cycle + 1), f"back after {gone_s} s unplugged")
    finally:
        reader.stop()
        device.close()
    assert reader.dropped() == 0


def test_device_that_first_appears_long_after_start(tmp_path):
    # Not even the directory exists yet, as /dev/serial/by-id before the first
    # device is plugged in.
    link = tmp_path / "serial" / "by-id" / "usb-kelpo"
    reader = _creader.Reader(str(link))
    reader.start()
    device = PtyDevice()
    try:
        time.sleep(12)  # past the watchdog's first 10 s retry: it has backed off
        comes_back(reader, link, device, 1000, "first plugged 12 s after start()")
    finally:
        reader.stop()
        device.close()


def test_path_replaced_by_a_different_device(tmp_path):
    link = tmp_path / "usb-kelpo"
    old, new = PtyDevice(), PtyDevice()
    reader = reader_on(link, old)
    try:
        # The old device stays alive: only the path says where to go now.
        comes_back(reader, link, new, 1000, "path re-pointed at another device")
        # The Reader let go of the old device: nobody holds its slave now, so
        # its master reads an error instead of waiting.
        with pytest.raises(OSError):
            old.read_frames(1, timeout=5.0)
    finally:
        reader.stop()
        old.close()
        new.close()


def test_second_reader_on_one_device_gets_nothing_and_says_why(capfd):
    device = PtyDevice()
    first = _creader.Reader(device.path)
    first.start()
    second = _creader.Reader(device.path)
    second.start()
    try:
        device.release_slave()
        sent = [ref.encode_framed(1, n, 0, b"frame %d" % n) for n in range(50)]
        device.write(b"".join(sent))
        assert [f.seq for f in poll_all(first, 50)] == list(range(50))
        assert second.poll_batch(300) == []
        second.send(9, 9, 0, b"from the second")
        first.send(8, 8, 0, b"from the first")
        assert [f[1] for f in device.read_frames(2, timeout=1.0)] == [8]
        assert second.stats()["refused_opens"] >= 1 and not second.stats()["connected"]
        assert first.stats()["refused_opens"] == 0
    finally:
        second.stop()
        first.stop()
        device.close()
    err = capfd.readouterr().err
    refusals = re.findall(rf"^kelpo-schema: {re.escape(device.path)} is in use by another program.*$", err, re.M)
    assert refusals, err
    assert "COBS" not in err and "decode" not in err
