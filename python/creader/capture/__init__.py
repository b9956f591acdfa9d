"""Captures: a link's byte stream as `creader record` keeps it, read back in
pieces and cut into frames by a Deframer, with the host's receive time of
each frame where the capture's receive-time index (see `rx_index`) has it.

    with Capture.open("link.bin", warn=print) as capture:
        summary = Summary()
        for batch in capture.batches(summary):
            batch.columns        # the frames this piece completed (FrameColumns)
            batch.rx_ns          # receive times of the first len(batch.rx_ns) of them
            batch.bad            # chunks dropped: (offset, length, reason)
            for row in walk(batch, streams={1}):  # frames and bad chunks in capture order
                ...

    for frame in timed_frames("link.bin"):  # one at a time, with rx_ns or None
        ...
    for rx_ns, data in timed_reads("link.bin"):  # the reads as recorded
        ...

One concept a module: `reading` (opening a capture and its index, its
pieces, its batches), `rows` (the walk over a batch's frames and bad
chunks), `writing` (the capture and its index as `record` writes them),
`summary` (what a capture held) and `errors` (CaptureError, what the library
refuses). The names below are the ones programs use.
"""

from __future__ import annotations

from creader.capture.errors import CaptureError
from creader.capture.reading import (
    PIECE_BYTES,
    SAMPLE_CAPTURE,
    STDIN,
    Capture,
    CapturePath,
    as_capture_path,
    capture_name,
    decode_pieces,
    frame_batches,
    open_capture,
    read_pieces,
    timed_frames,
    timed_reads,
    warn_on_stderr,
)
from creader.capture.rows import (
    BadChunk,
    Batch,
    FrameRow,
    StreamFilter,
    Streams,
    TimedFrame,
    frame_rows,
    receive_times,
    walk,
)
from creader.capture.summary import Summary
from creader.capture.writing import CaptureFiles

__all__ = [
    "PIECE_BYTES",
    "SAMPLE_CAPTURE",
    "STDIN",
    "BadChunk",
    "Batch",
    "Capture",
    "CaptureError",
    "CaptureFiles",
    "CapturePath",
    "FrameRow",
    "StreamFilter",
    "Streams",
    "Summary",
    "TimedFrame",
    "as_capture_path",
    "capture_name",
    "decode_pieces",
    "frame_batches",
    "frame_rows",
    "open_capture",
    "read_pieces",
    "receive_times",
    "timed_frames",
    "timed_reads",
    "walk",
    "warn_on_stderr",
]
