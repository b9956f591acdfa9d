"""`creader record`: copies a device's byte stream, exactly as it arrives, into
a capture file, and when each read arrived into the capture's receive-time
index beside it (FILE.rx, see creader.rx_index).

The device is read through a raw Reader, which opens, locks and reopens it as
every Reader does and keeps each read as it came: frames that fail their
checks, partial frames and bytes between frames are all kept, so `decode`
later reports them exactly as it would have seen them live.
"""

from __future__ import annotations

import dataclasses
import logging
import os
import signal
import sys
import threading
import time
from collections.abc import Callable
from types import FrameType
from typing import TextIO

import _creader

from creader.capture import CaptureFiles, Summary
from creader.capture.writing import STDOUT
from creader.errors import CommandError, path_error
from creader.files import refused
from creader.live import check_device

# Enough for the disk to stall for seconds at tens of MB/s before reads are lost.
MAX_READS = 1 << 16
MAX_BYTES = 256 << 20
WAKE_MS = 200  # how often the loop looks at the clock and for Ctrl-C
PROGRESS_INTERVAL_S = 0.5


class HeldLines(logging.Handler):
    """The Reader's diagnostic lines, for standard error: held until the
    device proved usable (a refused device is reported in one line of our
    own instead) and the capture is open (they must not go into it), then
    written as they come."""

    def __init__(self) -> None:
        super().__init__()
        self._held: list[str] | None = []
        self._stream: TextIO = sys.stderr

    def emit(self, record: logging.LogRecord) -> None:
        line = record.getMessage()
        if self._held is not None:
            self._held.append(line)
        else:
            print(line, file=self._stream, flush=True)

    def pass_on(self, stream: TextIO) -> None:
        self._stream = stream
        held, self._held = self._held or [], None
        for line in held:
            print(line, file=stream, flush=True)

    def discard(self) -> None:
        self._held = []


class RoutedDiagnostics:
    """Sends the "creader" logger's records (the Reader's lines with
    log="logging") to `handler` alone while the block runs."""

    def __init__(self, handler: logging.Handler):
        self._handler = handler
        self._logger = logging.getLogger("creader")
        self._propagate = self._logger.propagate

    def __enter__(self) -> None:
        self._logger.addHandler(self._handler)
        self._logger.propagate = False

    def __exit__(self, *exc: object) -> None:
        self._logger.removeHandler(self._handler)
        self._logger.propagate = self._propagate


Handler = signal.Handlers | int | Callable[[int, FrameType | None], object] | None


class StopFlag:
    """Set by Ctrl-C (SIGINT), or the SIGTERM of `kill` and `timeout`, or the
    SIGHUP of a closed terminal, while recording: each ends it as Ctrl-C
    does, the reads in hand written and summed up. (Left to their default,
    the last two would end the process with reads still in the Reader's
    queue, never written, and no summary.)"""

    SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __init__(self) -> None:
        self.is_set = False
        self._previous: dict[int, Handler] = {}

    def __enter__(self) -> StopFlag:
        # Signal handlers can only be set from the main thread.
        if threading.current_thread() is threading.main_thread():
            for signum in self.SIGNALS:
                if signal.getsignal(signum) is not signal.SIG_IGN:  # nohup's SIGHUP stays ignored
                    self._previous[signum] = signal.signal(signum, self._set)
        return self

    def __exit__(self, *exc: object) -> None:
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)

    def _set(self, signum: int, frame: FrameType | None) -> None:
        self.is_set = True


@dataclasses.dataclass
class Progress:
    """What was written so far (the summary counts the bytes written)."""

    started: float
    summary: Summary

    def line(self) -> str:
        elapsed = max(time.monotonic() - self.started, 1e-9)
        summary = self.summary
        return (
            f"{elapsed:6.1f}s  {summary.bytes} bytes  {summary.frames} frames  "
            f"{summary.bad_chunks} bad  {summary.bytes / elapsed / 1e3:8.1f} kB/s"
        )


def open_reader(device: str, held: HeldLines) -> _creader.Reader:
    """A raw Reader on `device`, which opens it at once: one line and exit 2
    when another program holds it."""
    reader = _creader.Reader(device, max_depth=MAX_READS, log="logging", max_bytes=MAX_BYTES, raw=True)
    stats = reader.stats()
    if not stats["connected"] and stats["refused_opens"]:
        held.discard()
        raise CommandError(f"{device}: in use by another program")
    return reader


def check_target(device: str, path: str) -> None:
    if not path:
        raise CommandError("no file given (the path is empty)")
    if path == STDOUT:
        return
    try:
        same = os.path.samefile(device, path)
    except OSError:
        return
    if same:
        raise CommandError(f"{path}: is the device being recorded")


def create_capture(path: str, force: bool) -> CaptureFiles:
    """The capture's files, made; one line naming the one that cannot be."""
    try:
        return CaptureFiles(path, force)
    except OSError as error:
        if error.filename is None:
            raise
        raise refused(str(error.filename), error) from None


def status_stream(files: CaptureFiles, out: TextIO) -> TextIO:
    """Where the status lines go: `out` unless the capture is written there
    (FILE "-", or /dev/stdout), then standard error, and if that too is
    the capture, nowhere: never into the capture."""
    for stream in (out, sys.stderr):
        if not files.holds(stream):
            return stream
    return open(os.devnull, "w")


def run(device: str, path: str, seconds: float | None, *, force: bool = False, out: TextIO | None = None) -> int:
    out = out or sys.stdout
    check_device(device)
    check_target(device, path)
    held = HeldLines()
    with RoutedDiagnostics(held), StopFlag() as stop:
        reader = open_reader(device, held)
        files = create_capture(path, force)
        try:
            status = status_stream(files, out)
            held.pass_on(status if files.holds(sys.stderr) else sys.stderr)
            return record(reader, files, device, seconds, status, status.isatty(), stop)
        finally:
            files.close()


def record(
    reader: _creader.Reader,
    files: CaptureFiles,
    device: str,
    seconds: float | None,
    out: TextIO,
    live: bool,
    stop: StopFlag,
) -> int:
    summary = Summary()
    deframer = _creader.Deframer(log="logging")  # counts frames for the progress line and the summary
    progress = Progress(time.monotonic(), summary)
    end = float("inf") if seconds is None else progress.started + seconds
    until = f"for {seconds:g} s" if seconds is not None else "until Ctrl-C"
    print(f"recording {device} to {files.name} {until}", file=out, flush=True)
    failure: CommandError | None = None

    def keep(reads: list[tuple[int, bytes]]) -> None:
        before = files.bytes
        try:
            files.write(reads)
        except OSError as error:  # named by the file that could not be written
            raise path_error(str(error.filename), error) from None
        finally:
            written = files.bytes - before
            for _, data in reads:  # counted as far as it was written
                deframer.feed(data[:written])
                written -= len(data)
                if written <= 0:
                    break
            summary.count(deframer)

    reader.start()
    try:
        next_progress = progress.started + PROGRESS_INTERVAL_S
        while not stop.is_set and (now := time.monotonic()) < end:
            keep(reader.poll_raw(max(1, int(min(WAKE_MS, (end - now) * 1000)))))
            if live and time.monotonic() >= next_progress:
                print(f"\r{progress.line()}\x1b[K", end="", file=out, flush=True)
                next_progress += PROGRESS_INTERVAL_S
            if reader.exhausted():  # a file, copied to its end
                break
        reader.stop()
        keep(reader.poll_raw(0))  # what came in before it stopped
    except CommandError as error:  # the capture or its index could not be written
        failure = error
        reader.stop()
    if live:
        print(file=out)
    report(out, progress, files, reader)
    if failure is not None:
        raise failure
    return 0


def report(out: TextIO, progress: Progress, files: CaptureFiles, reader: _creader.Reader) -> None:
    summary = progress.summary
    print(f"recorded {progress.line().strip()}", file=out)
    if summary.incomplete_bytes:
        print(f"the last {summary.incomplete_bytes} bytes are an unfinished frame", file=out)
    stats = reader.stats()
    if stats["link_deaths"]:
        print(f"link lost {stats['link_deaths']} times, reopened {int(stats['opens']) - 1} times", file=out)
    if reader.dropped():
        print(
            f"lost {reader.dropped()} reads that the disk did not keep up with: the capture lacks their bytes",
            file=out,
        )
    if files.index_name is not None:
        print(f"receive times of {files.reads} reads in {files.index_name}", file=out)
    out.flush()
