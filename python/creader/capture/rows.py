"""The rows of a capture, one piece at a time: the frames a piece completed,
each with its receive time where the index has one, and the chunks dropped
in it, in the order they lie in the capture; the streams asked for leave out
the frames of others (never a bad chunk, which belongs to no stream).

    for row in walk(batch, streams={1, 2}):  # frame_rows(batch, ...): the frames alone
        if isinstance(row, BadChunk):
            ...                    # offset, length, reason
        else:                      # a FrameRow
            payload = batch.columns.payload[row.payload_start : row.payload_end]

The payload is given as its bounds in the piece's payload buffer, so that
each caller slices the form it writes (a view, bytes, hex made once per piece).
"""

from __future__ import annotations

from collections.abc import Collection, Iterator
from typing import NamedTuple

import _creader


class Batch(NamedTuple):
    """What one piece of a capture completed."""

    columns: _creader.FrameColumns  # the frames, located in the capture (stream_start, stream_end)
    rx_ns: memoryview  # int64 receive times of the first len(rx_ns) frames; the rest have none
    bad: list[tuple[int, int, str]]  # chunks dropped: (offset in the capture, length, reason)


class FrameRow(NamedTuple):
    """A frame of a batch, as the walk gives it."""

    position: int  # its place in the batch's columns (and in anything made per batch from them)
    stream_id: int
    seq: int
    ts_ns: int
    rx_ns: int | None  # the host's wall-clock receive time, where the capture's index has it
    offset: int  # of the frame's first byte in the capture
    payload_start: int  # the payload's bounds in the batch's columns.payload
    payload_end: int


class BadChunk(NamedTuple):
    """Bytes dropped because they failed the checks (or had no delimiter)."""

    offset: int  # in the capture
    length: int  # its delimiter excluded
    reason: str


class TimedFrame(NamedTuple):
    stream_id: int
    seq: int
    ts_ns: int
    payload: bytes
    rx_ns: int | None  # the host's wall-clock receive time, where the capture's index has it


def receive_times(batch: Batch) -> list[int | None]:
    """A receive time per frame of the batch, None where the index has none."""
    times: list[int | None] = [*batch.rx_ns.tolist()]
    return times + [None] * (len(batch.columns) - len(times))


def frame_rows(batch: Batch, streams: Collection[int] = ()) -> Iterator[FrameRow]:
    """The frames of `batch` of `streams` (when none are named, of every
    stream), in capture order."""
    columns = batch.columns
    starts = columns.stream_start.tolist()
    offsets = columns.offsets.tolist()
    wanted = streams if isinstance(streams, (set, frozenset)) else frozenset(streams)
    for i, (sid, seq, ts, rx) in enumerate(zip(columns.stream_id, columns.seq, columns.ts_ns, receive_times(batch))):
        if wanted and sid not in wanted:
            continue
        yield FrameRow(i, sid, seq, ts, rx, starts[i], offsets[i], offsets[i + 1])


def walk(batch: Batch, streams: Collection[int] = ()) -> Iterator[FrameRow | BadChunk]:
    """The frames of `batch` of `streams`, as `frame_rows` gives them, and
    its bad chunks, in capture order: a chunk comes before the first frame
    that starts after it."""
    if not batch.bad:
        yield from frame_rows(batch, streams)
        return
    chunks = iter(batch.bad)
    chunk = next(chunks, None)
    for row in frame_rows(batch, streams):
        while chunk is not None and chunk[0] < row.offset:
            yield BadChunk(*chunk)
            chunk = next(chunks, None)
        yield row
    while chunk is not None:
        yield BadChunk(*chunk)
        chunk = next(chunks, None)


def timed_frames_in(batch: Batch) -> Iterator[TimedFrame]:
    """The frames of `batch`, each a TimedFrame holding its own payload."""
    payload = batch.columns.payload
    for row in frame_rows(batch):
        data = bytes(payload[row.payload_start : row.payload_end])
        yield TimedFrame(row.stream_id, row.seq, row.ts_ns, data, row.rx_ns)
