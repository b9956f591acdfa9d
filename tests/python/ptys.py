"""Ptys standing in for the USB serial device, and waiting helpers."""

import contextlib
import os
import pathlib
import select
import signal
import time

import reference_wire as ref
from creader.ptys import open_raw_pty

PATIENCE = 20.0  # seconds; only a broken build waits this long


class PtyDevice:
    """A pty pair: the Reader opens the slave path, the test plays the peer on the master."""

    def __init__(self):
        self.master, self.slave, self.path = open_raw_pty()
        self.decoder = ref.StreamDecoder()

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            select.select([], [self.master], [], PATIENCE)
            view = view[os.write(self.master, view) :]

    def read_frames(self, count: int, timeout: float = PATIENCE) -> list:
        frames = []
        deadline = time.monotonic() + timeout
        while len(frames) < count and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                frames += self.decoder.feed(os.read(self.master, 65536))
        return frames

    def release_slave(self) -> None:
        """Leaves the Reader as the slave's only user."""
        if self.slave is not None:
            os.close(self.slave)
            self.slave = None

    def close(self) -> None:
        self.release_slave()
        os.close(self.master)


def poll_all(reader, count: int) -> list:
    frames = []
    deadline = time.monotonic() + PATIENCE
    while len(frames) < count and time.monotonic() < deadline:
        frames += reader.poll_batch(100)
    return frames


def io_threads() -> int:
    """The I/O threads alive now (a thread may end while they are counted)."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            names.append(pathlib.Path(f"/proc/self/task/{task}/comm").read_text().strip())
        except FileNotFoundError:  # it ended after the listing
            pass
    return names.count("ks_ep_io")


def wait_until(predicate) -> bool:
    deadline = time.monotonic() + PATIENCE
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True




SEND_OUTCOMES = ("frames_out", "out_evicted", "out_shed", "out_filtered", "out_discarded", "out_queued")


def assert_sends_accounted(reader, sent: int) -> dict:
    """At a quiescent point (the Reader stopped): every frame send() accepted
    is counted exactly once, and nothing is left queued."""
    stats = reader.stats()
    assert sum(stats[k] for k in SEND_OUTCOMES) == sent, stats
    assert stats["out_queued"] == 0, stats
    return stats


@contextlib.contextmanager
def ctrl_c_after(seconds: float):
    """Ctrl-C (KeyboardInterrupt in the main thread) after `seconds`, through
    SIGALRM; the timer and the handler are put back on the way out."""

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, seconds)
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
