"""Captures: a link's byte stream as `creader record` keeps it, read back in
pieces and cut into frames by a Deframer.

A capture is read piece by piece, each piece as it arrives, so a file of any
size decodes in bounded steps and in linear time, and a live pipe shows each
frame as soon as its bytes are in. Read errors are OSErrors naming the capture.

    with open_capture("link.bin") as source:
        summary = Summary()
        for frame in decode_pieces(read_pieces(source, "link.bin"), summary):
            ...
"""

from __future__ import annotations

import dataclasses
import select
from collections.abc import Iterable, Iterator
from importlib import resources
from typing import IO

import _creader

PIECE_BYTES = 64 * 1024
SAMPLE_CAPTURE = "sample_capture.bin"
STDIN = "-"


@dataclasses.dataclass
class Summary:
    """What a capture held so far: frames, bytes, chunks that failed their
    checks, the bytes of an unfinished frame at the end, and the streams seen."""

    frames: int = 0
    bytes: int = 0
    bad_chunks: int = 0
    incomplete_bytes: int = 0
    streams: set[int] = dataclasses.field(default_factory=set)


def capture_name(path: str | None) -> str:
    """How messages name a capture: its path, "-" for standard input, or the sample's name."""
    return SAMPLE_CAPTURE if path is None else path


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
    while True:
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


def frame_batches(pieces: Iterable[bytes], summary: Summary) -> Iterator[list[_creader.Frame]]:
    """The frames completed by each piece of a stream, in order; counts into
    `summary` as it goes (a frame cut across pieces comes with the piece that ends it)."""
    deframer = _creader.Deframer()
    for piece in pieces:
        summary.bytes += len(piece)
        frames = deframer.feed(piece)
        stats = deframer.stats()
        summary.bad_chunks = stats["bad_cobs"] + stats["bad_frame"] + stats["bad_header"]
        summary.incomplete_bytes = stats["tail_bytes"]
        summary.frames += len(frames)
        summary.streams.update(frame.stream_id for frame in frames)
        yield frames


def decode_pieces(pieces: Iterable[bytes], summary: Summary) -> Iterator[_creader.Frame]:
    """Frames of a stream given in pieces, one at a time; counts into `summary` as it goes."""
    for frames in frame_batches(pieces, summary):
        yield from frames
