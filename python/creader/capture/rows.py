"""The rows of a capture, one piece at a time: the frames a piece completed,
each with its receive time where the index has one, and the chunks dropped
in it, in the order they lie in the capture; the streams asked for leave out
the frames of others (never a bad chunk, which belongs to no stream).

    for row in walk(batch, streams={1, 2}):  # frame_rows(batch, ...): the frames alone
        if isinstance(row, BadChunk):
            ...                    # offset, length, reason
        else:                      # a FrameRow
            position, stream_id, seq, ts_ns, rx_ns, offset, start, end = row
            payload = batch.columns.payload[start:end]

The payload is given as its bounds in the piece's payload buffer, so that
each caller slices the form it writes (a view, bytes, hex made once per piece).
"""

from __future__ import annotations

from collections.abc import Callable, Collection, Iterable, Iterator
from typing import NamedTuple

import _creader


class Batch(NamedTuple):
    """What one piece of a capture completed."""

    columns: _creader.FrameColumns  # the frames, located in the capture (stream_start, stream_end)
    rx_ns: memoryview  # int64 receive times of the first len(rx_ns) frames; the rest have none
    bad: list[tuple[int, int, str]]  # chunks dropped: (offset in the capture, length, reason)


FrameRow = tuple[int, int, int, int, int | None, int, int, int]
"""A frame of a batch, as the walk gives it:
`(position, stream_id, seq, ts_ns, rx_ns, offset, payload_start, payload_end)`.
`position` is its place in the batch's columns (and in anything made per
batch from them); `rx_ns` the host's receive time, None where the index has
none; `offset` that of its first byte in the capture; `payload_start` and
`payload_end` the payload's bounds in the batch's `columns.payload`. A plain
tuple, zipped from the columns, so that a walk over millions of frames costs
what loops over the columns cost."""


class BadChunk(NamedTuple):
    """Bytes dropped because they failed the checks (or had no delimiter)."""

    offset: int  # in the capture
    length: int  # its delimiter excluded
    reason: str


class TimedFrame(NamedTuple):
    """A frame with its own payload and the host's receive time (None where the capture's index has none)."""

    stream_id: int
    seq: int
    ts_ns: int
    payload: bytes
    rx_ns: int | None  # the host's wall-clock receive time, where the capture's index has it


def receive_times(batch: Batch) -> list[int | None]:
    """A receive time per frame of the batch, None where the index has none."""
    times: list[int | None] = [*batch.rx_ns.tolist()]
    return times + [None] * (len(batch.columns) - len(times))


class StreamFilter:
    """The streams kept: those `streams` names (every stream when it names
    none), but none of `without`."""

    def __init__(self, streams: Collection[int] = (), without: Collection[int] = ()):
        self.wanted = frozenset(streams)
        self.without = frozenset(without)

    def keeps(self, stream_id: int) -> bool:
        return (not self.wanted or stream_id in self.wanted) and stream_id not in self.without


Streams = Collection[int] | StreamFilter


def _keeps(batch: Batch, streams: Streams, call: str) -> Callable[[int], bool] | None:
    """Whether a stream is kept (None: every one is); one TypeError naming
    the argument for what is no batch, or no collection of ids or filter."""
    if not isinstance(batch, Batch):
        raise TypeError(f"{call}(): batch takes a capture Batch, got {type(batch).__name__}")
    if isinstance(streams, StreamFilter):
        return streams.keeps
    if isinstance(streams, (str, bytes)) or not isinstance(streams, Iterable):
        raise TypeError(f"{call}(): streams takes stream ids or a StreamFilter, got {type(streams).__name__}")
    wanted = streams if isinstance(streams, (set, frozenset)) else frozenset(streams)
    return wanted.__contains__ if wanted else None


def frame_rows(batch: Batch, streams: Streams = ()) -> Iterator[FrameRow]:
    """The frames of `batch` of `streams` (stream ids, none for every
    stream, or a StreamFilter), in capture order."""
    return _frame_rows(batch, streams, "frame_rows")


def _frame_rows(batch: Batch, streams: Streams, call: str) -> Iterator[FrameRow]:
    keeps = _keeps(batch, streams, call)
    columns = batch.columns
    offsets = columns.offsets.tolist()
    rows: Iterator[FrameRow] = zip(
        range(len(columns)),
        columns.stream_id,
        columns.seq,
        columns.ts_ns,
        receive_times(batch),
        columns.stream_start.tolist(),
        offsets[:-1],
        offsets[1:],
    )
    return rows if keeps is None else (row for row in rows if keeps(row[1]))


def walk(batch: Batch, streams: Streams = ()) -> Iterator[FrameRow | BadChunk]:
    """The frames of `batch` of `streams`, as `frame_rows` gives them, and
    its bad chunks, in capture order: a chunk comes before the first frame
    that starts after it."""
    rows = _frame_rows(batch, streams, "walk")
    return _merged(rows, batch.bad) if batch.bad else rows


def _merged(rows: Iterator[FrameRow], bad: list[tuple[int, int, str]]) -> Iterator[FrameRow | BadChunk]:
    chunks = iter(bad)
    chunk = next(chunks, None)
    for row in rows:
        while chunk is not None and chunk[0] < row[5]:  # its offset
            yield BadChunk(*chunk)
            chunk = next(chunks, None)
        yield row
    while chunk is not None:
        yield BadChunk(*chunk)
        chunk = next(chunks, None)


def timed_frames_in(batch: Batch) -> Iterator[TimedFrame]:
    """The frames of `batch`, each a TimedFrame holding its own payload."""
    payload = batch.columns.payload
    for _, sid, seq, ts, rx, _, start, end in frame_rows(batch):
        yield TimedFrame(sid, seq, ts, bytes(payload[start:end]), rx)
