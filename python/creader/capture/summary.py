"""What a capture held so far, counted as it is read or written."""

from __future__ import annotations

import dataclasses

import _creader


@dataclasses.dataclass
class Summary:
    """What a capture held so far: frames (and how many of them have a receive
    time), bytes, chunks that failed their checks, bytes given up without a
    delimiter, the bytes of an unfinished frame at the end, and the streams seen."""

    frames: int = 0
    bytes: int = 0
    bad_chunks: int = 0
    overflow_bytes: int = 0
    incomplete_bytes: int = 0
    streams: set[int] = dataclasses.field(default_factory=set)
    frames_with_rx: int = 0

    def count(self, deframer: _creader.Deframer) -> None:
        stats = deframer.stats()
        self.frames = stats["frames"]
        self.bytes = stats["bytes"]
        self.bad_chunks = stats["bad_cobs"] + stats["bad_frame"] + stats["bad_header"]
        self.overflow_bytes = stats["overflow_bytes"]
        self.incomplete_bytes = stats["tail_bytes"]
