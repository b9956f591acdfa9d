"""Unplug and replug over ptys behind a symlink, as /dev/serial/by-id/... is:
the Reader reopens the device when its path comes back, not on the watchdog's
10 s timer, and it keeps a device to itself."""

import collections
import json
import os
import pathlib
import re
import select
import subprocess
import sys
import threading
import time

import pytest

import _creader
import reference_wire as ref
from ptys import PATIENCE, PtyDevice, poll_all, wait_until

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


@pytest.fixture
def two_readers(capfd):
    """(device, first, second): two started Readers on one device, the first
    holding it; both stopped afterwards. Standard error is captured from
    before the first start (capfd), where the refusal's line comes."""
    device = PtyDevice()
    first = _creader.Reader(device.path)
    first.start()
    second = _creader.Reader(device.path)
    second.start()
    device.release_slave()
    try:
        yield device, first, second
    finally:
        second.stop()
        first.stop()
        device.close()


def test_second_reader_on_one_device_gets_nothing_and_says_why(two_readers, capfd):
    device, first, second = two_readers
    sent = [ref.encode_framed(1, n, 0, b"frame %d" % n) for n in range(50)]
    device.write(b"".join(sent))
    assert [f.seq for f in poll_all(first, 50)] == list(range(50))
    assert second.poll_batch(300) == []
    second.send(9, 9, 0, b"from the second")
    first.send(8, 8, 0, b"from the first")
    assert [f[1] for f in device.read_frames(2, timeout=1.0)] == [8]
    assert second.stats()["refused_opens"] >= 1 and not second.stats()["connected"]
    assert first.stats()["refused_opens"] == 0
    second.stop()
    err = capfd.readouterr().err
    refusals = re.findall(rf"^kelpo-schema: {re.escape(device.path)} is in use by another program.*$", err, re.M)
    assert refusals, err
    assert "COBS" not in err and "decode" not in err


@pytest.mark.parametrize("links", [10, 40])
def test_a_chain_of_links_as_long_as_the_kernel_follows(tmp_path, links):
    # links - 1 of them wait from the start; the last, naming the device,
    # appears last. The kernel follows 40.
    chain = [tmp_path / f"hop{k}" for k in range(links)]
    for here, there in zip(chain, chain[1:]):
        here.symlink_to(there)
    reader = _creader.Reader(str(chain[0]))
    reader.start()
    device = PtyDevice()
    try:
        time.sleep(0.5)  # the watchdog's first try has failed
        comes_back(reader, chain[-1], device, 1000, f"the device at the end of {links} links appeared")
    finally:
        reader.stop()
        device.close()


def test_a_second_reader_takes_over_soon_after_the_first_stops(two_readers, capfd):
    device, first, second = two_readers
    assert wait_until(lambda: second.stats()["refused_opens"] >= 3)
    stopped = time.monotonic()
    first.stop()
    took = first_frame_after(second, device, stopped, 500)
    print(f"\nsecond Reader: first frame {took * 1000:.1f} ms after the first stopped")
    assert took < EVENT_DRIVEN_S
    second.stop()
    # Said once for the whole refusal, not at every try.
    refusals = re.findall(rf"^kelpo-schema: {re.escape(device.path)} is in use", capfd.readouterr().err, re.M)
    assert len(refusals) == 1


# A child that can make no inotify instance, as when the user's 128 are taken:
# its own user namespace gets a limit of 0, which touches nobody else.
WITHOUT_INOTIFY = r"""
import ctypes, json, os, pathlib, sys, time
try:
    os.unshare(os.CLONE_NEWUSER)
    pathlib.Path("/proc/sys/user/max_inotify_instances").write_text("0")
except (AttributeError, OSError) as refused:
    print(json.dumps(str(refused)))
    sys.exit(4)
if ctypes.CDLL(None, use_errno=True).inotify_init() >= 0:
    sys.exit(3)
sys.path.insert(0, sys.argv[1])
import test_reopen as t
link = pathlib.Path(sys.argv[2])
reader = t._creader.Reader(str(link))
reader.start()
time.sleep(0.5)  # the watchdog's first try has failed
device = t.PtyDevice()
appeared = t.plug(link, device)
took = t.first_frame_after(reader, device, appeared, 7)
reader.stop()
device.close()
print(json.dumps(took))
"""


def test_without_inotify_a_device_is_still_opened_soon_after_it_appears(tmp_path):
    tests = pathlib.Path(__file__).resolve().parent
    child = subprocess.run(
        [sys.executable, "-c", WITHOUT_INOTIFY, str(tests), str(tmp_path / "usb-kelpo")],
        capture_output=True, text=True, timeout=PATIENCE * 3,
    )
    if child.returncode == 4:
        pytest.skip(f"no user namespace to limit inotify in: {child.stdout.strip()}")
    assert child.returncode == 0, child.stderr
    took = json.loads(child.stdout)
    print(f"\nwithout inotify: first frame {took * 1000:.1f} ms after the path appeared")
    assert took < EVENT_DRIVEN_S
    link = tmp_path / "usb-kelpo"
    assert child.stderr.splitlines() == [
        f"kelpo-schema: waiting for {link} to appear",
        f"kelpo-schema: cannot watch {link} for changes (Too many open files); looking at it every 100 ms instead",
        f"kelpo-schema: {link} opened, the link is up",
    ]


class Peer:
    """Plays the device's side over every pty the path ever named: writes
    frames into the one it names now, and reads from all of them, each with
    its own decoder, counting what the Reader sent by (stream, seq)."""

    def __init__(self, link):
        self.link = link
        self.devices = []
        self.current = None
        self.lock = threading.Lock()
        self.received = collections.Counter()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.read), threading.Thread(target=self.write)]

    def plug(self, device):
        with self.lock:
            self.devices.append(device)
        plug(self.link, device)
        self.current = device
        device.release_slave()

    def read(self):
        while not self.stop.is_set():
            with self.lock:
                masters = {d.master: d for d in self.devices}
            ready, _, _ = select.select(list(masters), [], [], 0.05)
            for fd in ready:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    continue  # the Reader let go of it
                for frame in masters[fd].decoder.feed(data):
                    self.received[frame[:2]] += 1

    def write(self):
        n = 0
        while not self.stop.is_set():
            device = self.current
            if device is not None:
                try:
                    os.write(device.master, ref.encode_framed(1, n, 0, b"from the peer %d" % n))
                except OSError:
                    pass
            n += 1
            time.sleep(1 / STREAM_RATE)


STREAM_RATE = 2000  # frames/s each way


@pytest.mark.parametrize("how", ["re-pointed", "removed for 0.5 s"])
def test_no_frame_reaches_the_peer_twice_across_path_switches(tmp_path, how):
    link = tmp_path / "usb-kelpo"
    peer = Peer(link)
    peer.plug(PtyDevice())
    reader = _creader.Reader(str(link))
    reader.start()
    stop = threading.Event()
    sent = []

    def send():
        while not stop.is_set():
            reader.send(7, len(sent), 0, b"from the Reader %d" % len(sent))
            sent.append(len(sent))
            time.sleep(1 / STREAM_RATE)

    def drain():
        while not stop.is_set():
            reader.poll_batch(20)

    threads = peer.threads + [threading.Thread(target=send), threading.Thread(target=drain)]
    for t in threads:
        t.start()
    try:
        for _ in range(10):
            time.sleep(0.2)
            if how.startswith("removed"):
                link.unlink()
                peer.current = None
                time.sleep(0.5)
            peer.plug(PtyDevice())
        time.sleep(0.3)
    finally:
        stop.set()
        peer.stop.set()
        for t in threads:
            t.join()
        reader.stop()
        for device in peer.devices:
            device.close()
    from_reader = {seq: count for (stream, seq), count in peer.received.items() if stream == 7}
    twice = {seq: count for seq, count in from_reader.items() if count > 1}
    assert not twice, f"sent once, received more than once: {sorted(twice.items())[:10]}"
    assert set(from_reader) <= set(sent)
    stats = reader.stats()
    # A loaded machine may find two quick switches in one pass: fewer opens.
    assert len(from_reader) <= stats["frames_out"] and stats["opens"] >= 3
    print(f"\n{how}: {len(sent)} sent, {stats['frames_out']} written, {len(from_reader)} received once each")
