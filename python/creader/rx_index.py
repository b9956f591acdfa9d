"""Receive-time indexes: when each piece of a capture arrived at the host.

`creader record` keeps the capture itself a plain byte stream, exactly as the
device sent it, and writes beside it, in CAPTURE + ".rx", one record per read
of the device: how far into the capture that read reached, and the host's
wall-clock time of the read. A frame arrived with the read that held its zero
delimiter. The format (all integers little-endian):

    header, 16 bytes:
        0   8  magic        b"creadrx\\0"
        8   2  version      uint16, 1
        10  2  record_size  uint16, 16
        12  4  reserved     zero
    records, 16 bytes each, one per read, in capture order:
        0   8  end          uint64: capture bytes up to and including this read
        8   8  rx_ns        int64: host wall-clock receive time, ns since the
                            Unix epoch (as time.time_ns())

Each record's `end` is greater than the one before; the last one equals the
capture's size. Readers use what is sound and say what is not: a partial
last record is ignored, records that stop growing end the index there, an
index shorter than its capture leaves the frames past it without a time, and
one longer than its capture, or of another version, is not used at all.
Each such problem is reported once, through the `warn` callback.

    index = RxIndex.open("link.bin", capture_size, warn=print)
    known = index.lookup(frame_ends)   # rx_ns of the leading frames it covers
"""

from __future__ import annotations

import bisect
import os
import stat
import struct
import sys
from array import array
from collections.abc import Callable, Iterator, Sequence
from typing import IO, Any

SUFFIX = ".rx"
MAGIC = b"creadrx\0"
VERSION = 1
HEADER = struct.Struct("<8sHHI")
RECORD = struct.Struct("<Qq")
BLOCK_RECORDS = 1 << 16  # records read at a time: 1 MiB

Warn = Callable[[str], None]


def index_path(capture_path: str) -> str:
    """Where the receive-time index of a capture lives."""
    return capture_path + SUFFIX


def header() -> bytes:
    return HEADER.pack(MAGIC, VERSION, RECORD.size, 0)


def is_index(start: bytes) -> bool:
    """Whether bytes at the start of a file are those of a receive-time index
    (by its magic, whatever the file's name)."""
    return start[: len(MAGIC)] == MAGIC


def not_a_capture(name: str) -> str:
    """The one line for an index given where a capture was asked for."""
    hint = f": its capture is {name[: -len(SUFFIX)]}" if name.endswith(SUFFIX) else ""
    return f"{name}: a receive-time index, not a capture{hint}"


class RxIndexWriter:
    """Appends records to an index opened for writing (its header written
    here); `flush` writes what was added. Used from one thread."""

    def __init__(self, fd: int):
        self._fd = fd
        self._pending = bytearray(header())

    def add(self, end: int, rx_ns: int) -> None:
        self._pending += RECORD.pack(end, rx_ns)

    def flush(self) -> None:
        """Writes what was added; on an OSError what was not written stays
        pending."""
        done = 0
        try:
            with memoryview(self._pending) as view:
                while done < len(view):
                    done += os.write(self._fd, view[done:])
        finally:
            del self._pending[:done]


class RxIndex:
    """The receive times of one capture, read forward in step with it: lookups
    must come in capture order, and `advance` forgets what no later frame can
    need, so memory stays bounded whatever the capture's size."""

    def __init__(self, source: IO[bytes] | None, name: str, warn: Warn, limit: int | None = None):
        self._source = source
        self._name = name
        self._warn = warn
        self._limit = limit  # records past it are not read
        self._ends = array("q")  # offsets: far below 2**63
        self._rx = array("q")
        self._last_end = 0

    @classmethod
    def open(cls, capture_path: str, capture_size: int | None, warn: Warn) -> RxIndex:
        """The index beside `capture_path`, checked against the capture's size
        (None: not known). An index that is missing gives no times and no
        warning (a capture from before indexes, or from elsewhere)."""
        name = index_path(capture_path)
        try:
            # Non-blocking: a FIFO in its place must not hang the reader.
            fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except FileNotFoundError:
            return cls.empty()
        except OSError as error:
            warn(f"{name}: {_reason(error)}; receive times unknown")
            return cls.empty()
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            warn(f"{name}: not a regular file; receive times unknown")
            return cls.empty()
        source: IO[bytes] = open(fd, "rb")
        try:
            return cls._checked(source, name, capture_path, capture_size, warn)
        except OSError as error:
            source.close()
            warn(f"{name}: {_reason(error)}; receive times unknown")
            return cls.empty()
        except BaseException:
            source.close()
            raise

    @classmethod
    def empty(cls) -> RxIndex:
        return cls(None, "", lambda message: None)

    @classmethod
    def _checked(
        cls, source: IO[bytes], name: str, capture_path: str, capture_size: int | None, warn: Warn
    ) -> RxIndex:
        def unused(why: str) -> RxIndex:
            source.close()
            warn(f"{name}: {why}; receive times unknown")
            return cls.empty()

        head = source.read(HEADER.size)
        if len(head) < HEADER.size or head[:8] != MAGIC:
            return unused("not a receive-time index")
        _, version, record_size, _ = HEADER.unpack(head)
        if version != VERSION:
            return unused(f"index version {version}, this tool reads version {VERSION}")
        if record_size != RECORD.size:
            return unused(f"records of {record_size} bytes, where version {VERSION} has {RECORD.size}: damaged")
        body = os.fstat(source.fileno()).st_size - HEADER.size
        records = body // RECORD.size
        if body % RECORD.size:
            warn(f"{name}: ends in a partial record (cut short); it is ignored")
        if records == 0:
            source.close()
            if capture_size != 0:  # an empty capture has no reads to time
                warn(f"{name}: holds no records (only its header); receive times unknown")
            return cls.empty()
        source.seek(HEADER.size + (records - 1) * RECORD.size)
        last_end, _ = RECORD.unpack(source.read(RECORD.size))
        source.seek(HEADER.size)
        if capture_size is not None:
            if last_end > capture_size:
                return unused(f"covers {last_end} bytes but {capture_path} has {capture_size}: not its index")
            if last_end < capture_size:
                warn(
                    f"{name}: covers only the first {last_end} of the {capture_size} bytes of "
                    f"{capture_path}; frames past them have no receive time"
                )
        return cls(source, name, warn, records)

    def close(self) -> None:
        if self._source is not None:
            self._source.close()
            self._source = None

    def __enter__(self) -> RxIndex:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def lookup(self, ends: Sequence[int]) -> memoryview:
        """The receive times (int64, format 'q') of the frames whose delimiters
        end at `ends` (ascending offsets just past each delimiter): the time of
        the read that held it. Frames past what the index covers have none, so
        the result is as long as the leading run of frames it covers."""
        if not len(ends):
            return memoryview(array("q"))
        self._load_through(ends[-1])
        numpy = _numpy()
        if numpy is not None and len(ends) > 64:
            window = numpy.frombuffer(self._ends, dtype=numpy.int64) if self._ends else numpy.zeros(0, numpy.int64)
            at = numpy.searchsorted(window, numpy.asarray(ends).astype(numpy.int64, copy=False), side="left")
            known = int(numpy.searchsorted(at, len(window), side="left"))
            rx = numpy.frombuffer(self._rx, dtype=numpy.int64) if self._rx else numpy.zeros(0, numpy.int64)
            return memoryview(numpy.ascontiguousarray(rx[at[:known]]))
        times = array("q")
        lo, count = 0, len(self._ends)
        for end in ends:
            lo = bisect.bisect_left(self._ends, end, lo)
            if lo == count:
                break
            times.append(self._rx[lo])
        return memoryview(times)

    def records(self) -> Iterator[tuple[int, int]]:
        """Every record as (end, rx_ns), in order, read as they are needed
        (instead of lookup and advance)."""
        at = 0
        while True:
            if at == len(self._ends):
                if self._source is None:
                    return
                del self._ends[:], self._rx[:]
                at = 0
                self._load_block()
                continue
            yield self._ends[at], self._rx[at]
            at += 1

    def advance(self, offset: int) -> None:
        """Forgets the reads that ended at or before `offset`: every later
        lookup is past it."""
        drop = bisect.bisect_right(self._ends, offset)
        if drop > len(self._ends) // 2 and drop > 1024:  # amortised: not on every batch
            del self._ends[:drop]
            del self._rx[:drop]

    def _load_through(self, offset: int) -> None:
        while self._source is not None and (not self._ends or self._ends[-1] < offset):
            self._load_block()

    def _load_block(self) -> None:
        assert self._source is not None
        count = BLOCK_RECORDS if self._limit is None else min(BLOCK_RECORDS, self._limit)
        data = self._source.read(count * RECORD.size)
        whole = len(data) // RECORD.size
        if self._limit is not None:
            self._limit -= whole
        if whole == 0:
            self.close()
            return
        pairs = array("q", data[: whole * RECORD.size])
        if sys.byteorder == "big":
            pairs.byteswap()
        ends, times = pairs[0::2], pairs[1::2]
        bad = _first_not_increasing(ends, self._last_end)
        if bad is not None:
            before = ends[bad - 1] if bad else self._last_end
            self._warn(
                f"{self._name}: a record ending at {before} is followed by one ending at {ends[bad]}, "
                "which is not further on; receive times stop there"
            )
            del ends[bad:], times[bad:]
            self.close()
        if ends:
            self._last_end = ends[-1]
            self._ends += ends
            self._rx += times


def _first_not_increasing(ends: array[int], previous: int) -> int | None:
    """The index of the first of `ends` not greater than the one before it
    (`previous` before the first), or None."""
    numpy = _numpy()
    if numpy is not None:
        values = numpy.frombuffer(ends, dtype=numpy.int64)
        steps = numpy.diff(values, prepend=numpy.int64(previous))
        bad = numpy.flatnonzero(steps <= 0)
        return int(bad[0]) if len(bad) else None
    for i, end in enumerate(ends):
        if end <= previous:
            return i
        previous = end
    return None


def _reason(error: OSError) -> str:
    reason = error.strerror or str(error)
    return reason[:1].lower() + reason[1:]


def _numpy() -> Any:
    # numpy vectorises large lookups where it is installed (it comes with the
    # plot and export extras); plain bisection serves without it.
    try:
        import numpy
    except ImportError:
        return None
    return numpy
