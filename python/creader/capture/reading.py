"""Reading a capture: opening it (a file, standard input or the shipped
sample) with its receive-time index (see `rx_index`), reading it in pieces,
each piece as it arrives, and cutting them into frames by a Deframer, so a
file of any size decodes in bounded steps and in linear time, and a live pipe
shows each frame as soon as its bytes are in. Read errors are OSErrors naming
the capture; a receive-time index given as a capture is a CaptureError.
"""

from __future__ import annotations

import io
import os
import pathlib
import select
import stat
import sys
from collections.abc import Callable, Iterable, Iterator
from importlib import resources
from typing import IO

import _creader

from creader import interrupts, rx_index
from creader.capture.errors import CaptureError
from creader.capture.rows import Batch, TimedFrame, timed_frames_in
from creader.capture.summary import Summary
from creader.rx_index import RxIndex, Warn

PIECE_BYTES = 1 << 20
SAMPLE_CAPTURE = "sample_capture.bin"
STDIN = "-"

# A capture's path as the library takes it: None for the shipped sample, "-"
# for standard input, or a path as open() takes one (an int, a descriptor to
# open(), is refused: a capture is named).
CapturePath = str | bytes | os.PathLike[str] | os.PathLike[bytes] | None


def as_capture_path(path: CapturePath, call: str = "Capture.open") -> str | None:
    """`path` as a str (undecodable bytes kept as os.fsdecode keeps them), or
    None; one TypeError naming the call for anything that is no path."""
    if path is None:
        return None
    if isinstance(path, (str, bytes, os.PathLike)):
        return os.fsdecode(os.fspath(path))
    raise TypeError(f"{call}(): path takes a str, bytes or os.PathLike, got {type(path).__name__} {path!r:.40}")


def capture_name(path: str | None) -> str:
    """How messages name a capture: its path, "-" for standard input, or the sample's name."""
    return SAMPLE_CAPTURE if path is None else path


def _sample_path() -> str | None:
    sample = resources.files("creader").joinpath("data", SAMPLE_CAPTURE)
    return str(sample) if isinstance(sample, pathlib.Path) else None


def open_capture(path: str | None) -> IO[bytes]:
    """The capture to read: the shipped sample (None), standard input ("-", whose
    descriptor stays open), or a file. Standard input and files are unbuffered, so
    that each read gives what has arrived. Raises OSError when it cannot be opened."""
    if path is None:
        return resources.files("creader").joinpath("data", SAMPLE_CAPTURE).open("rb")
    if path == STDIN:
        try:
            return open(0, "rb", buffering=0, closefd=False)
        except OSError as error:  # standard input closed
            raise OSError(error.errno, error.strerror, STDIN) from None
    return open(path, "rb", buffering=0)


def read_pieces(source: IO[bytes], name: str, size: int = PIECE_BYTES) -> Iterator[bytes]:
    """The bytes of `source` to its end, up to `size` at a time, each piece as soon
    as it is there. A read error is an OSError naming `name`."""
    waits = _may_block(source)
    while True:
        if waits:
            interrupts.wait_readable(source.fileno())
        try:
            piece = source.read(size)
        except OSError as error:
            raise OSError(error.errno, error.strerror, name) from None
        if piece is None:  # a non-blocking descriptor with nothing yet
            select.select([source], [], [])
            continue
        if not piece:
            return
        yield piece


def _may_block(source: IO[bytes]) -> bool:
    """Whether reading `source` can wait for data (a pipe, a terminal, a
    socket), as reading a file never does."""
    try:
        return not stat.S_ISREG(os.fstat(source.fileno()).st_mode)
    except (OSError, ValueError, AttributeError, io.UnsupportedOperation):  # no descriptor behind it
        return False


def frame_batches(pieces: Iterable[bytes], summary: Summary) -> Iterator[list[_creader.Frame]]:
    """The frames completed by each piece of a stream, in order; counts into
    `summary` as it goes (a frame cut across pieces comes with the piece that ends it)."""
    deframer = _creader.Deframer()
    for piece in pieces:
        frames = deframer.feed(piece)
        summary.count(deframer)
        summary.streams.update(frame.stream_id for frame in frames)
        yield frames
    deframer.finish()  # a run without a delimiter at the end is told too


def decode_pieces(pieces: Iterable[bytes], summary: Summary) -> Iterator[_creader.Frame]:
    """Frames of a stream given in pieces, one at a time; counts into `summary` as it goes."""
    for frames in frame_batches(pieces, summary):
        yield from frames


def warn_on_stderr(message: str) -> None:
    """How commands report a capture's lesser problems: one line, and on."""
    print(f"creader: {message}", file=sys.stderr, flush=True)


class Capture:
    """An open capture: its bytes, its size where known (None for a pipe), and
    its receive-time index (empty for standard input and for captures without
    one). Used from one thread; read once, from the start."""

    def __init__(self, source: IO[bytes], name: str, size: int | None, index: RxIndex):
        self.source = source
        self.name = name
        self.size = size
        self.index = index

    @classmethod
    def open(cls, path: CapturePath, warn: Warn = warn_on_stderr) -> Capture:
        """`path` as open_capture takes it, with the index beside it. Raises
        OSError naming the capture when it cannot be opened, and CaptureError
        when it is a receive-time index (decoded, it would be hundreds of bad
        chunks; from a pipe this shows with its first piece); problems with
        the index are passed to `warn`, one line each, and leave times unknown."""
        path = as_capture_path(path)
        name = capture_name(path)
        source = open_capture(path)
        try:
            size = None
            try:
                status = os.fstat(source.fileno())
                if stat.S_ISREG(status.st_mode):
                    size = status.st_size
                    if rx_index.is_index(os.pread(source.fileno(), len(rx_index.MAGIC), 0)):
                        raise CaptureError(rx_index.not_a_capture(name))
            except (OSError, ValueError, AttributeError):  # a resource that is no file
                pass
            index_of = _sample_path() if path is None else None if path == STDIN else path
            index = RxIndex.open(index_of, size, warn) if index_of is not None else RxIndex.empty()
        except BaseException:
            source.close()
            raise
        return cls(source, name, size, index)

    def close(self) -> None:
        self.index.close()
        self.source.close()

    def __enter__(self) -> Capture:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def pieces(self, size: int = PIECE_BYTES) -> Iterator[bytes]:
        pieces = read_pieces(self.source, self.name, size)
        return pieces if self.size is not None else _refusing_an_index(pieces, self.name)

    def batches(
        self, summary: Summary, *, size: int = PIECE_BYTES, progress: Callable[[int], None] | None = None
    ) -> Iterator[Batch]:
        """What each piece completes, in capture order, counted into `summary`
        as it goes; `progress` is told the bytes of each piece once it is cut."""
        deframer = _creader.Deframer(report_bad=True)
        for piece in self.pieces(size):
            columns = deframer.feed_columns(piece)
            bad = deframer.take_bad()
            rx_ns = self.index.lookup(columns.stream_end)
            self.index.advance(deframer.stats()["bytes"])
            summary.count(deframer)
            summary.frames_with_rx += len(rx_ns)
            summary.streams.update(set(columns.stream_id))
            if progress is not None:
                progress(len(piece))
            yield Batch(columns, rx_ns, bad)
        # A run without a delimiter that lasts to the end is one chunk too,
        # told only now that the capture has ended.
        deframer.finish()
        bad = deframer.take_bad()
        if bad:
            columns = deframer.feed_columns(b"")
            yield Batch(columns, self.index.lookup(columns.stream_end), bad)

    def timed_frames(self, summary: Summary) -> Iterator[TimedFrame]:
        """The frames, one at a time, each with the host's receive time where
        the index has it (for pacing a replay by arrival); counted into `summary`."""
        for batch in self.batches(summary):
            yield from timed_frames_in(batch)


def _refusing_an_index(pieces: Iterator[bytes], name: str) -> Iterator[bytes]:
    """`pieces`, unless the first is the start of a receive-time index (a
    file, checked when opened, is not read through here)."""
    for piece in pieces:
        if rx_index.is_index(piece):
            raise CaptureError(rx_index.not_a_capture(name))
        yield piece
        yield from pieces
        return


def timed_frames(path: CapturePath, warn: Warn = warn_on_stderr) -> Iterator[TimedFrame]:
    """The frames of a capture, one at a time, each with the host's receive
    time where the capture's index has it (for pacing a replay by arrival)."""
    with Capture.open(path, warn) as capture:
        yield from capture.timed_frames(Summary())


def timed_reads(path: CapturePath, warn: Warn = warn_on_stderr) -> Iterator[tuple[int | None, bytes]]:
    """The capture's bytes as they were read from the device, each read with
    its receive time, in order (for a replay that repeats the arrival, bad
    chunks and all); a read longer than a piece comes in pieces with the same
    time. Bytes the index does not cover come in pieces without a time."""
    with Capture.open(path, warn) as capture:
        offset = 0
        for end, rx_ns in capture.index.records():
            while offset < end:
                data = _read_up_to(capture, min(end - offset, PIECE_BYTES))
                if not data:
                    return
                offset += len(data)
                yield rx_ns, data
        for piece in capture.pieces():
            yield None, piece


def _read_up_to(capture: Capture, size: int) -> bytes:
    """`size` bytes, fewer only at the end of the capture."""
    parts = []
    for piece in capture.pieces(size):
        parts.append(piece)
        size -= len(piece)
        if size == 0:
            break
    return b"".join(parts)
