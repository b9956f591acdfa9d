"""Capture decoder: cuts a captured byte stream into frames and prints them.

The stream is fed to a Deframer piece by piece, as a stream reader would, so a
capture of any size decodes in bounded steps and in linear time.
"""

from __future__ import annotations

import dataclasses
import json
import sys
from collections.abc import Iterable, Iterator
from importlib import resources
from typing import IO, TextIO

import _creader

PIECE_BYTES = 64 * 1024
PREVIEW_BYTES = 12
SAMPLE_CAPTURE = "sample_capture.bin"


@dataclasses.dataclass
class Summary:
    frames: int = 0
    bytes: int = 0
    bad_chunks: int = 0
    incomplete_bytes: int = 0
    streams: set[int] = dataclasses.field(default_factory=set)


def read_pieces(stream: IO[bytes], size: int = PIECE_BYTES) -> Iterator[bytes]:
    while piece := stream.read(size):
        yield piece


def decode_pieces(pieces: Iterable[bytes], summary: Summary) -> Iterator[_creader.Frame]:
    """Frames of a stream given in pieces; counts into `summary` as it goes."""
    deframer = _creader.Deframer()
    for piece in pieces:
        summary.bytes += len(piece)
        frames = deframer.feed(piece)
        stats = deframer.stats()
        summary.bad_chunks = stats["bad_cobs"] + stats["bad_frame"] + stats["bad_header"]
        summary.incomplete_bytes = stats["tail_bytes"]
        summary.frames += len(frames)
        for frame in frames:
            summary.streams.add(frame.stream_id)
            yield frame


def preview(payload: memoryview) -> str:
    text = payload[:PREVIEW_BYTES].hex(" ")
    return text + " …" if len(payload) > PREVIEW_BYTES else text


HEADER = f"{'stream':>10}  {'seq':>10}  {'ts_ns':>20}  {'len':>8}  payload"


def format_row(frame: _creader.Frame) -> str:
    payload = frame.payload
    return (
        f"{frame.stream_id:>10}  {frame.seq:>10}  {frame.ts_ns:>20}  "
        f"{len(payload):>8}  {preview(payload)}"
    )


def format_json(frame: _creader.Frame) -> str:
    payload = frame.payload
    return json.dumps(
        {
            "stream_id": frame.stream_id,
            "seq": frame.seq,
            "ts_ns": frame.ts_ns,
            "len": len(payload),
            "payload_hex": payload.hex(),
        }
    )


def format_summary(summary: Summary, as_json: bool) -> str:
    fields = {
        "frames": summary.frames,
        "bytes": summary.bytes,
        "bad_chunks": summary.bad_chunks,
        "incomplete_bytes": summary.incomplete_bytes,
        "streams": len(summary.streams),
    }
    if as_json:
        return json.dumps({"summary": fields})
    return "  ".join(f"{name.replace('_', ' ')} {value}" for name, value in fields.items())


def run(path: str | None, as_json: bool, out: TextIO | None = None) -> int:
    out = out or sys.stdout
    summary = Summary()
    if path is None:
        source = resources.files("creader").joinpath("data", SAMPLE_CAPTURE).open("rb")
    elif path == "-":
        source = sys.stdin.buffer
    else:
        source = open(path, "rb")
    with source:
        if not as_json:
            print(HEADER, file=out)
        emit = format_json if as_json else format_row
        for frame in decode_pieces(read_pieces(source), summary):
            print(emit(frame), file=out)
    if not as_json:
        print(file=out)
    print(format_summary(summary, as_json), file=out)
    return 0
