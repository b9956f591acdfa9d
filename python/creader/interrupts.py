"""The signals that end a command (Ctrl-C's SIGINT, the SIGTERM of `kill` and
`timeout`, the SIGHUP of a closed terminal) taken as an exception, so that
what the command was writing is cleaned up on the way out, whichever came.

    with interrupts.raised() as ending:
        ...          # any of them raises Interrupted here
    ending.signum    # which one came, even where the block caught it
"""

from __future__ import annotations

import contextlib
import fcntl
import os
import select
import signal
import threading
from collections.abc import Iterator
from types import FrameType
from typing import Any

ENDING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interrupted(KeyboardInterrupt):
    """An ending signal: a KeyboardInterrupt, so that what stops on Ctrl-C
    stops on it too."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum

    @property
    def name(self) -> str:
        return signal.Signals(self.signum).name

    @property
    def status(self) -> int:
        """The exit status that reports it: 128 + the signal, as shells do."""
        return 128 + self.signum


class Ending:
    """Which ending signal came while `raised()` was in force, if one did: a
    command that catches the KeyboardInterrupt to print its summary still
    exits with the status that names the signal."""

    def __init__(self) -> None:
        self.signum: int | None = None

    def status(self, status: int) -> int:
        """`status`, or 128 + the signal when one came."""
        return status if self.signum is None else 128 + self.signum


@contextlib.contextmanager
def raised() -> Iterator[Ending]:
    """While the block runs, the first ending signal raises Interrupted. It
    also puts back the handlers there were before, so that a second signal
    does what it always did (SIGINT: KeyboardInterrupt; the others end the
    process) should the clean-up itself hang. Outside the main thread, where
    no handler can be set, nothing changes; nor for a signal that is ignored."""
    ending = Ending()
    if threading.current_thread() is not threading.main_thread():
        yield ending
        return
    previous: dict[int, Any] = {}

    def restore() -> None:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        previous.clear()

    def handle(signum: int, frame: FrameType | None) -> None:
        restore()
        ending.signum = signum
        raise Interrupted(signum)

    # A signal may land on another thread (a library's worker, such as
    # OpenBLAS's), which leaves the main thread blocked in a read: the
    # wake-up pipe is written whichever thread took it, and wait_readable()
    # watches it, so that the handler runs.
    wake_read, wake_write = (_above_standard(fd) for fd in os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC))
    previous_wakeup = signal.set_wakeup_fd(wake_write, warn_on_full_buffer=False)
    _wakeups.append(wake_read)
    try:
        for signum in ENDING:
            if signal.getsignal(signum) is not signal.SIG_IGN:  # nohup's SIGHUP stays ignored
                previous[signum] = signal.signal(signum, handle)
        yield ending
    finally:
        restore()
        signal.set_wakeup_fd(previous_wakeup)
        _wakeups.remove(wake_read)
        os.close(wake_read)
        os.close(wake_write)


def _above_standard(fd: int) -> int:
    """`fd`, moved above 0, 1 and 2 if it took one: a command started with
    standard input closed must not read the wake-up pipe as its input."""
    if fd > 2:
        return fd
    try:
        return fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3)
    finally:
        os.close(fd)


# The read ends of the wake-up pipes of the raised() blocks in force.
_wakeups: list[int] = []


def wait_readable(fd: int) -> None:
    """Waits until `fd` can be read. Inside raised(), an ending signal ends
    the wait (and raises there) even when another thread took it."""
    watched = [fd, *_wakeups[-1:]]
    while True:
        ready, _, _ = select.select(watched, [], [])
        if fd in ready:
            return
        with contextlib.suppress(BlockingIOError):
            os.read(watched[1], 512)  # the handler has run by now, or runs as this returns
