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
import sys
from collections.abc import Iterator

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
        # What is still buffered, and whatever comes later, goes nowhere.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, self.fileno())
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
