"""Standard output for the length of a command: a write that fails (a full disk)
raises one CommandError naming standard output, a reader that went away still
raises BrokenPipeError, and either way later output goes to /dev/null, so
nothing fails a second time (at exit above all). Text that the encoding of standard
output or error cannot carry degrades instead of raising: "…" becomes "...",
a byte of a file name that the locale could not decode is written as it was,
anything else is escaped (\\u00e9)."""

from __future__ import annotations

import codecs
import contextlib
import io
import os
import signal
import sys
import threading
from collections.abc import Iterator
from types import FrameType
from typing import Any, TextIO

from creader.errors import path_error

DEGRADE = "creader.degrade"


def _degrade(error: UnicodeError) -> tuple[str | bytes, int]:
    if not isinstance(error, UnicodeEncodeError):
        raise error
    out = bytearray()
    for char in error.object[error.start : error.end]:
        if "\udc80" <= char <= "\udcff":  # a byte the locale could not decode (a file name): as it was
            out.append(ord(char) - 0xDC00)
        elif char == "\u2026":
            out += b"..."
        else:
            out += char.encode("ascii", "backslashreplace")
    return bytes(out), error.end


codecs.register_error(DEGRADE, _degrade)


class _StandardOutput(io.TextIOWrapper):
    """Standard output's text stream. Failures are caught here, above the C
    layers: a Ctrl-C that lands in Python code just after the bytes went out
    must not leave them buffered, to be written a second time."""

    def write(self, text: str, /) -> int:
        try:
            return super().write(text)
        except OSError as error:
            raise self._failed(error) from None

    def flush(self) -> None:
        try:
            super().flush()
        except OSError as error:
            raise self._failed(error) from None

    def _failed(self, error: OSError) -> Exception:
        return _failed(self.fileno(), error)


def _failed(fd: int, error: OSError) -> Exception:
    """What a failed write to standard output raises; what is still
    buffered, and whatever comes later, goes nowhere."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, fd)
    os.close(devnull)
    return error if isinstance(error, BrokenPipeError) else path_error("standard output", error)


@contextlib.contextmanager
def guarded_output() -> Iterator[None]:
    """Standard output and error as described above until the block ends (the
    caller flushes standard output)."""
    with _degrading_stderr(), _guarded_stdout():
        yield


@contextlib.contextmanager
def _guarded_stdout() -> Iterator[None]:
    original = sys.stdout
    try:
        fd = original.fileno()
    except (AttributeError, OSError, ValueError):  # closed, or not a descriptor (a test's capture)
        yield
        return
    original.flush()
    sys.stdout = _StandardOutput(
        io.BufferedWriter(io.FileIO(fd, "w", closefd=False)),
        encoding=original.encoding,
        errors=DEGRADE,
        line_buffering=bool(original.line_buffering),
    )
    try:
        yield
    finally:
        sys.stdout = original


@contextlib.contextmanager
def _degrading_stderr() -> Iterator[None]:
    stderr = sys.stderr
    if not isinstance(stderr, io.TextIOWrapper):
        yield
        return
    errors = stderr.errors
    stderr.reconfigure(errors=DEGRADE)
    try:
        yield
    finally:
        stderr.reconfigure(errors=errors)


class WholeLines:
    """Lines written straight to a descriptor, so that a Ctrl-C never leaves
    one half-written: one that comes while a line is going out lets that
    line finish and then raises KeyboardInterrupt (whatever is written next,
    a summary, starts on a line of its own); a second one, should the reader
    have stopped reading, raises at once. Outside writes a Ctrl-C raises as
    usual. A stream without a descriptor (a test's StringIO) is written to as
    it is. Use as a context manager, from the main thread, with nothing else
    writing to the stream meanwhile."""

    def __init__(self, out: TextIO):
        self._out = out
        self._encoding = getattr(out, "encoding", None) or "utf-8"
        self._errors = getattr(out, "errors", None) or "strict"
        try:
            self._fd: int | None = out.fileno()
        except (AttributeError, OSError, ValueError):
            self._fd = None
        self._writing = False
        self._interrupted = False  # a Ctrl-C came while writing: finish the line, then raise
        self._interrupts = 0
        self._previous: Any = None

    def __enter__(self) -> WholeLines:
        self._out.flush()
        if self._fd is not None and threading.current_thread() is threading.main_thread():
            self._previous = signal.signal(signal.SIGINT, self._on_interrupt)
        return self

    def __exit__(self, *exc: object) -> None:
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)
            self._previous = None

    def _on_interrupt(self, signum: int, frame: FrameType | None) -> None:
        self._interrupts += 1
        if self._writing and self._interrupts == 1:
            self._interrupted = True
            return
        raise KeyboardInterrupt

    def write(self, text: str) -> None:
        """Writes `text`, which ends with a newline."""
        if self._fd is None:
            self._out.write(text)
            return
        raw = text.encode(self._encoding, self._errors)
        data = memoryview(raw)
        end = len(raw)
        done = 0
        self._writing = True
        try:
            while done < end:
                done += os.write(self._fd, data[done:end])
                if self._interrupted:  # no further than the end of the line under way
                    end = min(end, raw.find(b"\n", done - 1) + 1 or end)
        except OSError as error:
            raise _failed(self._fd, error) from None
        finally:
            self._writing = False
        if self._interrupted:
            self._interrupted = False
            raise KeyboardInterrupt
