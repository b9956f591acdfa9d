"""stop() at its edges: called again from a signal handler or another thread while it
runs, against a peer that reads slowly or not at all, from the destructor; and a
Reader started again after it."""

import asyncio
import os
import select
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _creader
from creader import aio
from ptys import PATIENCE, assert_sends_accounted, io_threads, poll_all, wait_until

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# A stop that has to linger: 200 frames of 1000 bytes for a pty whose other end
# never reads, so stop() waits its idle second while handlers run. The signal
# comes from a thread once the with block is being left.
LINGERING_STOP_WITH_A_SIGNAL = """
import os, signal, sys, threading
sys.path.insert(0, {tests_dir!r})
import _creader
from ptys import PtyDevice

device = PtyDevice()
device.release_slave()
reader = _creader.Reader(device.path)

def on_term(signum, frame):
    try:
        reader.{handler_call}
        print("handler returned", flush=True)
    except RuntimeError as error:
        print("handler raised RuntimeError:", error, flush=True)

signal.signal(signal.SIGTERM, on_term)
with reader:
    for n in range(200):
        reader.send(1, n, 0, b"y" * 1000)
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGTERM)).start()
stats = reader.stats()
outcomes = ("frames_out", "out_evicted", "out_shed", "out_filtered", "out_discarded", "out_queued")
print("stopped", sum(stats[k] for k in outcomes), stats["out_queued"], reader.exhausted(), flush=True)
"""


@pytest.mark.parametrize(
    "handler_call, handler_says",
    [
        ("stop()", "handler returned"),  # the stop in progress completes it
        ("start()", "handler raised RuntimeError: start() called while this thread is stopping"),
    ],
)
def test_a_signal_handler_calling_in_during_stop_never_deadlocks(handler_call, handler_says):
    script = LINGERING_STOP_WITH_A_SIGNAL.format(tests_dir=TESTS_DIR, handler_call=handler_call)
    # A deadlock ignores SIGTERM for good; the time-out ends it and fails the test.
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith(handler_says), result.stdout
    assert lines[1] == "stopped 200 0 True", result.stdout


def test_stop_on_another_thread_returns_once_the_stop_in_progress_is_done(device):
    before = io_threads()
    r = _creader.Reader(device.path)
    r.start()
    device.release_slave()
    for n in range(200):
        r.send(1, n, 0, b"z" * 1000)  # more than the pty takes: the stop lingers
    first = threading.Thread(target=r.stop)
    first.start()
    assert wait_until(lambda: r.stats()["frames_out"] > 0)
    time.sleep(0.2)  # `first` lingers for a second without progress
    r.stop()
    seen_at_return = (io_threads(), r.stats()["out_queued"], r.exhausted())
    first.join(PATIENCE)
    assert not first.is_alive()
    assert seen_at_return == (before, 0, True)
    assert_sends_accounted(r, 200)


async def first_frame_of_aio_frames(reader, seconds):
    frames = aio.frames(reader)
    try:
        return [await asyncio.wait_for(anext(frames), seconds)]
    except (TimeoutError, StopAsyncIteration):
        return []
    finally:
        await frames.aclose()


# Every way of waiting for frames, each given about 300 ms; what it got.
WAITS = {
    "poll_batch": lambda r: r.poll_batch(300),
    "poll_columns": lambda r: list(r.poll_columns(300).seq),
    "frames": lambda r: list(r.frames(timeout_ms=300)),
    "fileno": lambda r: select.select([r.fileno()], [], [], 0.3)[0],
    "aio.poll_batch": lambda r: asyncio.run(aio.poll_batch(r, 300)),
    "aio.frames": lambda r: asyncio.run(first_frame_of_aio_frames(r, 0.3)),
}


@pytest.mark.parametrize("wait", WAITS)
def test_a_restarted_reader_waits_for_frames_again(device, wait):
    r = _creader.Reader(device.path)
    with r:
        device.write(_creader.encode(1, 1, 0, b"first run"))
        assert [f.seq for f in poll_all(r, 1)] == [1]
    assert r.exhausted()
    with r:
        assert not r.exhausted()
        start = time.monotonic()
        assert WAITS[wait](r) == []
        assert time.monotonic() - start >= 0.25  # it waited, rather than spin
        device.write(_creader.encode(1, 2, 0, b"second run"))
        assert [f.seq for f in poll_all(r, 1)] == [2]
    assert r.exhausted()  # and stopped again, it ends again
    assert list(r.frames()) == []


def test_a_replayed_file_stays_ended_after_a_restart(tmp_path):
    capture = tmp_path / "capture.bin"
    capture.write_bytes(b"".join(_creader.encode(1, n, 0, b"c") for n in range(3)))
    r = _creader.Reader(str(capture))
    with r:
        assert [f.seq for f in r.frames()] == [0, 1, 2]
    with r:
        start = time.monotonic()
        r.poll_batch(5000)
        assert time.monotonic() - start < 4  # the end of the file is still the end


class SlowPeer:
    """Reads 4 KiB from the pty every half second, as a slow device would."""

    def __init__(self, device):
        self.device = device
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.done.wait(0.5):
            if select.select([self.device.master], [], [], 0)[0]:
                os.read(self.device.master, 4096)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


MIB_OF_FRAMES = [(1, n, 0, b"m" * 4000) for n in range(263)]  # 1 MiB and a bit


def test_stop_lingers_at_most_seconds_for_a_slow_but_steady_peer(device):
    device.release_slave()
    r = _creader.Reader(device.path)
    r.start()
    with SlowPeer(device):
        for frame in MIB_OF_FRAMES:
            r.send(*frame)
        start = time.monotonic()
        r.stop()
        took = time.monotonic() - start
    # It would take the peer over two minutes to read it all.
    assert took < PATIENCE
    stats = assert_sends_accounted(r, len(MIB_OF_FRAMES))
    assert stats["out_discarded"] > 0 and stats["frames_out"] > 0


def test_a_script_ending_with_a_lingering_reader_exits_within_seconds(device):
    script = textwrap.dedent(
        f"""
        import _creader
        reader = _creader.Reader({device.path!r})
        reader.start()
        for n in range(263):
            reader.send(1, n, 0, b"m" * 4000)
        print("queued", flush=True)
        """
    )
    device.release_slave()
    with SlowPeer(device):
        start = time.monotonic()
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        took = time.monotonic() - start
    assert (result.returncode, result.stdout, result.stderr) == (0, "queued\n", "")
    assert took < 30  # reading it all would take the peer over two minutes
