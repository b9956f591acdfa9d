"""`creader record`: copies a device's byte stream, exactly as it arrives, into a capture file.

The device is read directly rather than through the Reader, so the capture is
faithful: frames that fail their checks, partial frames and bytes between
frames are all kept, and nothing can be lost to the Reader's inbox bound;
`decode` then reports them exactly as it would have seen them live. The
device is opened read-only, for the recorder's use alone (the lock a Reader
takes too), and in raw mode (a tty in its default mode would echo every byte
back to the peer). When the link dies the recorder waits for the device to
come back and carries on.
"""

from __future__ import annotations

import dataclasses
import errno
import fcntl
import os
import select
import signal
import stat
import sys
import termios
import threading
import time
import tty
from collections.abc import Callable, Iterator
from types import FrameType
from typing import TextIO

from creader.capture import Summary, decode_pieces
from creader.errors import CommandError, path_error

READ_BYTES = 64 * 1024
WAKE_S = 0.2  # how often the loop looks at the clock and for Ctrl-C
REOPEN_INTERVAL_S = 0.5
PROGRESS_INTERVAL_S = 0.5


def open_device(path: str) -> int:
    """The device opened read-only, non-blocking, for our use alone, and raw
    when it is a terminal. BlockingIOError when another program holds it."""
    fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if stat.S_ISCHR(os.fstat(fd).st_mode):
            # The exclusive use a Reader takes too: two readers of one device
            # would each get part of its bytes.
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if os.isatty(fd):
                fcntl.ioctl(fd, termios.TIOCEXCL)
        if os.isatty(fd):
            tty.setraw(fd, termios.TCSANOW)
    except BaseException:
        close_device(fd)
        raise
    return fd


def close_device(fd: int) -> None:
    # The exclusive flag belongs to the terminal and would outlive us while
    # anyone else has it open.
    if os.isatty(fd):
        try:
            fcntl.ioctl(fd, termios.TIOCNXCL)
        except OSError:
            pass
    os.close(fd)


def create_capture(path: str, force: bool) -> int:
    flags = os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC | (os.O_TRUNC if force else os.O_EXCL)
    try:
        return os.open(path, flags, 0o644)
    except FileExistsError:
        raise CommandError(f"{path}: already exists (--force overwrites it)") from None
    except OSError as error:
        raise path_error(path, error) from None


def write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]


@dataclasses.dataclass
class Progress:
    started: float
    reopens: int = 0
    link_losses: int = 0

    def line(self, summary: Summary) -> str:
        elapsed = max(time.monotonic() - self.started, 1e-9)
        return (
            f"{elapsed:6.1f}s  {summary.bytes} bytes  {summary.frames} frames  "
            f"{summary.bad_chunks} bad  {summary.bytes / elapsed / 1e3:8.1f} kB/s"
        )


class StopFlag:
    """Set by Ctrl-C (SIGINT) while recording, so that the byte just read is
    always written before the loop ends."""

    def __init__(self) -> None:
        self.is_set = False
        self._previous: signal.Handlers | int | Callable[[int, FrameType | None], object] | None = None
        self._installed = False

    def __enter__(self) -> StopFlag:
        # Signal handlers can only be set from the main thread.
        if threading.current_thread() is threading.main_thread():
            self._previous = signal.signal(signal.SIGINT, self._set)
            self._installed = True
        return self

    def __exit__(self, *exc: object) -> None:
        if self._installed:
            signal.signal(signal.SIGINT, self._previous)

    def _set(self, signum: int, frame: FrameType | None) -> None:
        self.is_set = True


def device_pieces(device: str, fd: int, end: float, stop: StopFlag, progress: Progress) -> Iterator[bytes]:
    """Pieces of the device's byte stream until `end` or Ctrl-C, across reopens.

    Only a character device is waited for after it ends; the end of a file or
    pipe is the end of the recording (reopening a file would copy it again).
    """
    reopens = stat.S_ISCHR(os.fstat(fd).st_mode)
    next_reopen = 0.0
    try:
        while not stop.is_set and (now := time.monotonic()) < end:
            if fd < 0:
                if now >= next_reopen:
                    try:
                        fd = open_device(device)
                        progress.reopens += 1
                    except OSError:
                        next_reopen = now + REOPEN_INTERVAL_S
                if fd < 0:
                    time.sleep(min(WAKE_S, max(0.0, end - now)))
                    continue
            if not select.select([fd], [], [], min(WAKE_S, end - now))[0]:
                yield b""  # lets the caller refresh its progress line
                continue
            try:
                data = os.read(fd, READ_BYTES)
            except BlockingIOError:
                continue
            except OSError:
                data = b""  # EIO: the far end went away
            if not data:
                close_device(fd)
                fd = -1
                if not reopens:
                    return
                progress.link_losses += 1
                continue
            yield data
    finally:
        if fd >= 0:
            close_device(fd)


def run(device: str, path: str, seconds: float | None, *, force: bool = False, out: TextIO | None = None) -> int:
    out = out or sys.stdout
    live = out.isatty()
    try:
        fd = open_device(device)
    except OSError as error:
        if error.errno in (errno.EBUSY, errno.EWOULDBLOCK):
            raise CommandError(f"{device}: in use by another program") from None
        raise path_error(device, error) from None
    try:
        capture = create_capture(path, force)
    except BaseException:
        close_device(fd)
        raise
    summary = Summary()
    progress = Progress(started=time.monotonic())
    end = float("inf") if seconds is None else progress.started + seconds
    until = f"for {seconds:g} s" if seconds is not None else "until Ctrl-C"
    print(f"recording {device} to {path} {until}", file=out, flush=True)

    def written(pieces: Iterator[bytes]) -> Iterator[bytes]:
        next_progress = progress.started + PROGRESS_INTERVAL_S
        for piece in pieces:
            write_all(capture, piece)
            if live and time.monotonic() >= next_progress:
                print(f"\r{progress.line(summary)}\x1b[K", end="", file=out, flush=True)
                next_progress += PROGRESS_INTERVAL_S
            yield piece

    with StopFlag() as stop:
        try:
            for _ in decode_pieces(written(device_pieces(device, fd, end, stop, progress)), summary):
                pass
        finally:
            os.close(capture)
    if live:
        print(file=out)
    print(f"recorded {progress.line(summary).strip()}", file=out)
    if summary.incomplete_bytes:
        print(f"the last {summary.incomplete_bytes} bytes are an unfinished frame", file=out)
    if progress.link_losses:
        print(f"link lost {progress.link_losses} times, reopened {progress.reopens} times", file=out)
    return 0
