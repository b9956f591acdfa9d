"""Signals reach Python promptly while a Reader call waits, and cost no frames."""

import itertools
import os
import signal
import threading
import time

import pytest

import _creader
from ptys import PATIENCE


class Custom(Exception):
    pass


def raise_custom(signum, frame):
    raise Custom


WAITS = {
    "poll_batch": lambda r: r.poll_batch(60_000),
    "poll_columns": lambda r: r.poll_columns(60_000),
    "frames": lambda r: next(r.frames()),
    "frames with a time-out": lambda r: next(r.frames(timeout_ms=60_000)),
}

SIGNALS = {
    "Ctrl-C": (signal.SIGINT, None, KeyboardInterrupt),
    "a handler that raises": (signal.SIGUSR1, raise_custom, Custom),
}


class Interrupter:
    """Sends `signum` to the main thread after `delay`, then every `every` seconds
    until stopped."""

    def __init__(self, signum, delay, every=None):
        self.signum, self.delay, self.every = signum, delay, every
        self.sent = []
        self.done = threading.Event()
        self.main = threading.get_ident()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        wait = self.delay
        while not self.done.wait(wait):
            self.sent.append(time.monotonic())
            signal.pthread_kill(self.main, self.signum)
            if self.every is None:
                return
            wait = self.every

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


@pytest.mark.parametrize("kind", SIGNALS)
@pytest.mark.parametrize("wait", WAITS)
def test_a_signal_ends_a_long_wait_promptly(reader, wait, kind):
    signum, handler, raised = SIGNALS[kind]
    previous = signal.signal(signum, handler) if handler else None
    try:
        # raises() outermost: on a loaded machine the signal may come before
        # the wait has begun.
        interrupter = Interrupter(signum, delay=0.3)
        with pytest.raises(raised), interrupter:
            WAITS[wait](reader)
        latency = time.monotonic() - interrupter.sent[0]
    finally:
        if handler:
            signal.signal(signum, previous)
    assert latency < 5  # loose on a loaded machine; a missed signal waits 60 s


def test_frames_taken_around_an_interrupt_are_never_lost(device, reader):
    total = 3000
    feeder = threading.Thread(
        target=lambda: [
            (device.write(b"".join(_creader.encode(1, n + k, 0, b"x" * 40) for k in range(30))), time.sleep(0.01))
            for n in range(0, total, 30)
        ]
    )
    batches = []
    interrupted = 0
    deadline = time.monotonic() + PATIENCE
    interrupter = Interrupter(signal.SIGINT, delay=0.005, every=0.04)
    armed = False

    # Ctrl-C only where the loop below can take it: armed at the top of its
    # try, disarmed by the Ctrl-C itself, so that one landing while a thread
    # starts, in the except clause or after the end is ignored.
    def ctrl_c(signum, frame):
        nonlocal armed
        if armed:
            armed = False
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, ctrl_c)
    try:
        feeder.start()
        with interrupter:
            while True:
                # Each result is stored by the call that takes it: the test's
                # own code never holds frames where the interpreter could raise.
                try:
                    armed = True
                    if sum(map(len, batches)) >= total or time.monotonic() > deadline:
                        armed = False
                        break
                    if len(batches) % 2:
                        batches.append(reader.poll_batch(1000, 7))
                    else:
                        batches.append(list(itertools.islice(reader.frames(timeout_ms=1000), 1)))
                except KeyboardInterrupt:
                    interrupted += 1
    finally:
        signal.signal(signal.SIGINT, previous)
    feeder.join()
    assert interrupted > 5
    assert [f.seq for batch in batches for f in batch] == list(range(total))
    assert reader.dropped() == 0


def _asleep(native_id: int) -> bool:
    with open(f"/proc/self/task/{native_id}/stat") as stat:
        return stat.read().rpartition(")")[2].split()[0] == "S"


def test_an_ending_signal_taken_by_another_thread_ends_a_wait_for_input():
    # A library's worker thread (OpenBLAS's, once numpy is imported) may be
    # the one the kernel hands a process's signal to; the main thread, blocked
    # reading a live pipe, must still hear of it.
    from creader import interrupts

    read_end, write_end = os.pipe()
    main = threading.main_thread().native_id

    def take_the_signal():
        deadline = time.monotonic() + PATIENCE
        while not _asleep(main) and time.monotonic() < deadline:
            time.sleep(0.001)  # until the main thread waits (a signal before it does proves less)
        signal.pthread_kill(threading.get_ident(), signal.SIGTERM)

    # Should the wait not end, input comes after all: a failure, not a hang.
    rescued = threading.Event()
    rescue = threading.Timer(PATIENCE, lambda: (rescued.set(), os.write(write_end, b"x")))
    try:
        with pytest.raises(interrupts.Interrupted) as raised:
            with interrupts.raised():
                worker = threading.Thread(target=take_the_signal)
                worker.start()
                rescue.start()
                interrupts.wait_readable(read_end)
        assert raised.value.signum == signal.SIGTERM
        assert not rescued.is_set(), "the signal was heard only once input came"
    finally:
        rescue.cancel()
        worker.join()
        os.close(read_end)
        os.close(write_end)
