"""Standard output for the length of a command: a write that fails (a full disk)
raises one CommandError naming standard output, a reader that went away still
raises BrokenPipeError, and either way later writes are dropped, so nothing
fails a second time (at exit above all). Text the terminal's encoding cannot
carry degrades to ASCII ("…" becomes "...") instead of raising."""

from __future__ import annotations

import codecs
import contextlib
import io
import sys
from collections.abc import Buffer, Iterator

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


class _StandardOutput(io.FileIO):
    """Standard output's descriptor, left open when closed."""

    failed = False

    def write(self, data: Buffer, /) -> int:
        if self.failed:
            return len(memoryview(data))
        try:
            return super().write(data)
        except BrokenPipeError:
            self.failed = True
            raise
        except OSError as error:
            self.failed = True
            raise path_error("standard output", error) from None


@contextlib.contextmanager
def guarded_stdout() -> Iterator[None]:
    """sys.stdout as described above until the block ends (the caller flushes it);
    unchanged when it is not a descriptor (a test's capture)."""
    original = sys.stdout
    try:
        fd = original.fileno()
    except (AttributeError, OSError, ValueError):
        yield
        return
    original.flush()
    sys.stdout = io.TextIOWrapper(
        io.BufferedWriter(_StandardOutput(fd, "w", closefd=False)),
        encoding=original.encoding,
        errors=DEGRADE,
        line_buffering=bool(original.line_buffering),
    )
    try:
        yield
    finally:
        sys.stdout = original
