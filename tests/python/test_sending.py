"""Sending through a Reader: stats(), send with wait_ms, flush, and stop()
writing out what was queued. The peer is the master side of a pty."""

import ast
import pathlib
import threading
import time

import pytest

import _creader
import reference_wire as ref
from ptys import PATIENCE, PtyDevice, SEND_OUTCOMES, assert_sends_accounted, ctrl_c_after, wait_until

PAYLOAD = bytes(range(256)) + bytes(44)  # 300 bytes, zeros and all


@pytest.fixture
def device():
    dev = PtyDevice()
    yield dev
    dev.close()


class Draining:
    """A peer that reads everything from the device in the background."""

    def __init__(self, device: PtyDevice, count: int):
        self.frames = []
        self.thread = threading.Thread(target=lambda: self.frames.extend(device.read_frames(count)))
        self.thread.start()

    def join(self) -> list:
        self.thread.join(PATIENCE * 3)
        return self.frames


def test_stats_has_every_key_of_the_stub_with_its_type():
    stub = ast.parse(pathlib.Path(_creader.__file__).parent.joinpath("_creader-stubs", "__init__.pyi").read_text())
    (typed,) = [n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == "ReaderStats"]
    declared = {n.target.id: ast.unparse(n.annotation) for n in typed.body if isinstance(n, ast.AnnAssign)}
    stats = _creader.Reader("/nonexistent/ttyGS9").stats()
    assert {k: type(v).__name__ for k, v in stats.items()} == declared
    assert stats["usb_state"] == "" and not stats["connected"]
    assert all(v == 0 for k, v in stats.items() if k not in ("connected", "usb_state"))


def test_a_burst_with_wait_ms_arrives_whole_and_in_order(device):
    r = _creader.Reader(device.path)
    r.start()
    total = 10_000  # far beyond the 512 frames the send queue holds
    peer = Draining(device, total)
    try:
        for seq in range(total):
            r.send(5, seq, seq, PAYLOAD, wait_ms=int(PATIENCE * 1000))
        assert r.flush(int(PATIENCE * 1000))
    finally:
        frames = peer.join()
        r.stop()
    assert [f[1] for f in frames] == list(range(total))
    assert all(f[3] == PAYLOAD for f in frames)
    stats = assert_sends_accounted(r, total)
    assert (stats["frames_out"], stats["out_evicted"]) == (total, 0)
    assert stats["bytes_out"] == sum(len(ref.encode_framed(5, seq, seq, PAYLOAD)) for seq in range(total))


def test_ten_sends_then_stop_all_arrive_every_time(device):
    peer = Draining(device, 200)
    for round_ in range(20):
        r = _creader.Reader(device.path)
        r.start()
        for k in range(10):
            r.send(1, round_ * 10 + k, 0, PAYLOAD)
        r.stop()
        assert_sends_accounted(r, 10)
        assert r.stats()["frames_out"] == 10
    assert [f[1] for f in peer.join()] == list(range(200))


def test_stop_gives_up_after_a_second_without_progress_and_counts_the_rest(device):
    r = _creader.Reader(device.path)
    r.start()
    sent = 0
    # Nobody reads: fill the pty until half a second passes without a frame
    # written (a busy machine may pause the I/O thread for a while), then queue
    # more than it can take.
    while True:
        written = r.stats()["frames_out"]
        if not r.flush(500) and r.stats()["frames_out"] == written:
            break
        r.send(1, sent, 0, PAYLOAD)
        sent += 1
    for _ in range(100):
        r.send(1, sent, 0, PAYLOAD)
        sent += 1
    start = time.monotonic()
    r.stop()
    took = time.monotonic() - start
    assert 0.9 < took < PATIENCE
    stats = assert_sends_accounted(r, sent)
    assert stats["out_discarded"] >= 100 and stats["out_evicted"] == 0


def test_stop_returns_at_once_when_the_device_is_missing():
    r = _creader.Reader("/nonexistent/ttyGS9")
    for n in range(10):
        r.send(1, n, 0, b"nowhere")  # queued before start: the link is down
    r.start()
    start = time.monotonic()
    r.stop()
    assert time.monotonic() - start < 0.9
    stats = assert_sends_accounted(r, 10)
    assert stats["out_discarded"] == 10


def test_a_full_queue_makes_send_wait_then_raise_timeout_error_queueing_nothing():
    r = _creader.Reader("/nonexistent/ttyGS9")  # never started: nothing drains
    for n in range(512):
        r.send(1, n, 0, b"fill")
    r.send(1, 512, 0, b"fits", wait_ms=0)  # without waiting the oldest goes
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        r.send(1, 513, 0, b"late", wait_ms=100)
    assert 0.09 < time.monotonic() - start < PATIENCE
    stats = r.stats()
    assert (stats["out_queued"], stats["out_evicted"]) == (512, 1)


def test_flush(device):
    r = _creader.Reader(device.path)
    assert r.flush(0)  # nothing queued: all of it is written
    r.send(1, 1, 0, b"before start")
    start = time.monotonic()
    assert not r.flush(100)  # no I/O thread yet
    assert time.monotonic() - start >= 0.09
    r.start()
    assert r.flush(int(PATIENCE * 1000))
    assert r.stats()["frames_out"] == 1
    r.stop()
    r.send(1, 2, 0, b"after stop")
    start = time.monotonic()
    assert not r.flush(int(PATIENCE * 1000))  # the device is closed: at once
    assert time.monotonic() - start < 0.9
    assert [f[1] for f in device.read_frames(1)] == [1]


def test_flush_on_a_missing_device_returns_false_at_once():
    r = _creader.Reader("/nonexistent/ttyGS9")
    r.start()
    try:
        r.send(1, 1, 0, b"x")
        start = time.monotonic()
        assert not r.flush(int(PATIENCE * 1000))
        assert time.monotonic() - start < 0.9
    finally:
        r.stop()


def file_link(tmp_path):
    path = tmp_path / "capture.bin"
    path.write_bytes(b"")
    return str(path)


@pytest.mark.parametrize(
    "link",
    [lambda tmp_path: "/nonexistent/ttyGS9", file_link],
    ids=["missing device", "read-only file"],
)
def test_flush_never_calls_frames_lost_before_it_written(tmp_path, link):
    """A frame given up before flush() began (at a reopen attempt, or refused
    by a read-only link) was not written: flush says so, and only once."""
    with _creader.Reader(link(tmp_path)) as r:
        r.send(1, 1, 0, b"x")
        assert wait_until(lambda: r.stats()["out_discarded"] == 1)
        assert not r.flush(int(PATIENCE * 1000))
        assert r.flush(0)  # nothing sent since: nothing more to answer for


@pytest.mark.parametrize(
    "wait",
    [
        lambda r: r.send(1, 9999, 0, b"late", wait_ms=60_000),
        lambda r: r.flush(60_000),
    ],
    ids=["send", "flush"],
)
def test_ctrl_c_interrupts_waiting_calls(device, wait):
    r = _creader.Reader(device.path)  # not started: a full queue never drains
    for n in range(512):
        r.send(1, n, 0, b"fill")
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt), ctrl_c_after(0.2):
        wait(r)
    assert time.monotonic() - start < PATIENCE
    assert r.stats()["out_queued"] == 512  # the interrupted send queued nothing


def test_waiting_send_frees_the_interpreter_lock(device):
    r = _creader.Reader(device.path)
    for n in range(512):
        r.send(1, n, 0, b"fill")
    ticks = []
    done = threading.Event()

    def count():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        with pytest.raises(TimeoutError):
            r.send(1, 512, 0, b"late", wait_ms=300)
    finally:
        done.set()
        counter.join()
    assert len(ticks) > 10


def test_stats_after_stop_stay_and_count_every_send(device):
    r = _creader.Reader(device.path)
    r.start()
    for n in range(50):
        r.send(1, n, 0, PAYLOAD)
    device.write(b"\x00\x05junk\x00")
    r.stop()
    first = r.stats()
    assert first == r.stats()  # final
    assert not first["connected"] and first["opens"] == 1 and first["link_deaths"] == 0
    assert sum(first[k] for k in SEND_OUTCOMES) == 50
    assert len(device.read_frames(first["frames_out"])) == first["frames_out"]


def test_try_send_queues_only_into_room_and_never_gives_a_frame_up(device):
    r = _creader.Reader(device.path)  # not started: nothing drains
    accepted = [r.try_send(1, n, 0, b"fill") for n in range(600)]
    assert accepted == [True] * 512 + [False] * 88
    stats = r.stats()
    assert (stats["out_queued"], stats["out_evicted"]) == (512, 0)
    with pytest.raises(TypeError):
        r.try_send(1, -1, 0, b"")
    r.start()
    assert r.flush(int(PATIENCE * 1000))
    assert r.try_send(1, 512, 0, b"room again")
    r.stop()
    assert [f[1] for f in device.read_frames(513)] == list(range(513))
    assert_sends_accounted(r, 513)
