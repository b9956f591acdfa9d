"""Writing a capture as `creader record` keeps it: the link's bytes exactly
as they arrived, and beside a regular file its receive-time index (FILE.rx,
see `rx_index`), when each read arrived.

Files that cannot be made or written are OSErrors naming them: an existing
one a FileExistsError, a FIFO nobody reads an ENXIO.
"""

from __future__ import annotations

import errno
import os
import stat
from typing import TextIO

from creader.rx_index import RxIndexWriter, index_path

STDOUT = "-"  # the path for standard output, as readers take "-" for standard input
STANDARD_OUTPUT = "standard output"


def create(path: str, force: bool) -> int:
    """A descriptor of PATH opened for writing (blocking), made new unless
    `force`. A FIFO with nobody reading it is refused (ENXIO) rather than
    waited for."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC | os.O_NONBLOCK | (os.O_TRUNC if force else os.O_EXCL)
    fd = os.open(path, flags, 0o644)
    os.set_blocking(fd, True)  # non-blocking only so that opening a FIFO cannot hang
    return fd


def write_all(fd: int, data: bytes | memoryview) -> int:
    """Writes `data`; the bytes written when an OSError ends it are in its
    `written` attribute."""
    view = memoryview(data)
    done = 0
    while done < len(view):
        try:
            done += os.write(fd, view[done:])
        except OSError as error:
            error.written = done  # type: ignore[attr-defined]
            raise
    return done


def _named(error: OSError, name: str) -> OSError:
    return OSError(error.errno, error.strerror, name)


class CaptureFiles:
    """The capture and, beside a regular file, its receive-time index, both
    created before the first read comes in; "-" is standard output, without
    an index. Both are written in place as the reads come, so that whatever
    ends the recording, even a crash, leaves a capture that decodes, and an
    index at most a write behind it. Used from one thread."""

    def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], force: bool):
        if not isinstance(path, (str, bytes, os.PathLike)):
            raise TypeError(f"CaptureFiles(): path takes a str, bytes or os.PathLike, got {type(path).__name__}")
        path = os.fsdecode(os.fspath(path))
        self.path = path
        self.name = STANDARD_OUTPUT if path == STDOUT else path  # as messages name it
        self.index_name: str | None = None
        self.bytes = 0
        self.reads = 0
        self._index: RxIndexWriter | None = None
        self._index_fd = -1
        if path == STDOUT:
            try:
                self._capture = os.dup(1)
            except OSError as error:
                raise _named(error, self.name) from None
            return
        if not force:  # neither is touched unless both can be made
            for name in (path, index_path(path)):
                if os.path.lexists(name):
                    raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), name)
        self._capture = create(path, force)
        try:
            # A standard stream given by name (/dev/stdout) is as "-": no
            # index, which would land beside the name, in /dev.
            standard = any(self._is(fd) for fd in (1, 2))
            if stat.S_ISREG(os.fstat(self._capture).st_mode) and not standard:
                self.index_name = index_path(path)
                self._index_fd = create(self.index_name, force)
                self._index = RxIndexWriter(self._index_fd)
                self._index.flush()  # the header
        except BaseException:
            os.close(self._capture)
            if not force:
                os.unlink(path)  # made here, and empty
            if self._index_fd >= 0:
                os.close(self._index_fd)
            raise

    def write(self, reads: list[tuple[int, bytes]]) -> None:
        """Appends the reads to the capture and their times to the index. A
        failed write raises an OSError naming the file; the bytes that made
        it are counted, and indexed."""
        if not reads:
            return
        try:
            written = write_all(self._capture, b"".join(data for _, data in reads))
        except OSError as error:
            written = error.written  # type: ignore[attr-defined]
            self._index_reads(reads, written)
            self._flush_index()
            raise _named(error, self.name) from None
        self._index_reads(reads, written)
        self._flush_index()

    def _index_reads(self, reads: list[tuple[int, bytes]], written: int) -> None:
        for rx_ns, data in reads:
            if written <= 0:
                break
            taken = min(len(data), written)
            written -= taken
            self.bytes += taken
            self.reads += 1
            if self._index is not None:
                self._index.add(self.bytes, rx_ns)

    def _flush_index(self) -> None:
        if self._index is None:
            return
        try:
            self._index.flush()
        except OSError as error:
            assert self.index_name is not None
            raise _named(error, self.index_name) from None

    def holds(self, stream: TextIO) -> bool:
        """Whether what is written to `stream` would land in the capture."""
        try:
            fd = stream.fileno()
        except (AttributeError, OSError, ValueError):  # closed, or no descriptor
            return False
        return self._is(fd)

    def _is(self, fd: int) -> bool:
        try:
            theirs = os.fstat(fd)
        except OSError:
            return False
        ours = os.fstat(self._capture)
        return (theirs.st_dev, theirs.st_ino) == (ours.st_dev, ours.st_ino)

    def close(self) -> None:
        os.close(self._capture)
        if self._index_fd >= 0:
            os.close(self._index_fd)
