"""Capture decoder: cuts a captured byte stream into frames and prints them.

The stream is fed to a Deframer piece by piece, as a stream reader would, so a
capture of any size decodes in bounded steps and in linear time.
"""

from __future__ import annotations

import contextlib
import dataclasses
import json
import sys
from collections.abc import Collection, Iterable, Iterator
from importlib import resources
from typing import IO, TextIO

import _creader

from creader.errors import open_input, path_error
from creader.frame_text import payload_preview
from creader.seq_gaps import Jump, SeqGaps, format_jump

PIECE_BYTES = 64 * 1024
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


HEADER = f"{'stream':>10}  {'seq':>10}  {'ts_ns':>20}  {'len':>8}  payload"


def format_row(frame: _creader.Frame) -> str:
    payload = frame.payload
    return (
        f"{frame.stream_id:>10}  {frame.seq:>10}  {frame.ts_ns:>20}  "
        f"{len(payload):>8}  {payload_preview(payload)}"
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


def format_summary(summary: Summary, as_json: bool, shown: int | None = None) -> str:
    fields = {
        "frames": summary.frames,
        "bytes": summary.bytes,
        "bad_chunks": summary.bad_chunks,
        "incomplete_bytes": summary.incomplete_bytes,
        "streams": len(summary.streams),
    }
    if shown is not None:
        fields["shown"] = shown
    if as_json:
        return json.dumps({"summary": fields})
    return "  ".join(f"{name.replace('_', ' ')} {value}" for name, value in fields.items())


def format_gap_json(jump: Jump) -> str:
    return json.dumps(
        {
            "gap": {
                "stream_id": jump.stream_id,
                "previous_seq": jump.previous_seq,
                "seq": jump.seq,
                "missing": jump.missing,
                "ts_ns": jump.ts_ns,
            }
        }
    )


def format_gap_table(gaps: SeqGaps) -> str:
    lines = [f"{'stream':>10}  {'jumps':>8}  {'missing':>10}"]
    for sid in sorted(gaps.per_stream):
        stream = gaps.per_stream[sid]
        lines.append(f"{sid:>10}  {stream.jumps:>8}  {stream.missing:>10}")
    return "\n".join(lines)


@contextlib.contextmanager
def open_capture(path: str | None) -> Iterator[IO[bytes]]:
    """The capture to read: the shipped sample (None), standard input (-), or a file."""
    if path is None:
        with resources.files("creader").joinpath("data", SAMPLE_CAPTURE).open("rb") as source:
            yield source
    elif path == "-":
        yield sys.stdin.buffer
    else:
        with open_input(path) as source:
            yield source


def read_frames(source: IO[bytes], path: str | None, summary: Summary) -> Iterator[_creader.Frame]:
    """Every frame of an opened capture; a read error becomes a one-line CommandError."""
    try:
        yield from decode_pieces(read_pieces(source), summary)
    except OSError as error:
        raise path_error(path or SAMPLE_CAPTURE, error) from None


def run(
    path: str | None,
    as_json: bool,
    out: TextIO | None = None,
    *,
    streams: Collection[int] = (),
    gaps: bool = False,
) -> int:
    """Prints the frames of a capture (or, with `gaps`, its sequence jumps) and a summary."""
    out = out or sys.stdout
    summary = Summary()
    wanted = set(streams)
    shown = 0
    tracker = SeqGaps()
    emit = format_json if as_json else format_row
    with open_capture(path) as source:
        if not as_json and not gaps:
            print(HEADER, file=out)
        for frame in read_frames(source, path, summary):
            if wanted and frame.stream_id not in wanted:
                continue
            shown += 1
            if not gaps:
                print(emit(frame), file=out)
            elif jump := tracker.add(frame.stream_id, frame.seq, frame.ts_ns):
                print(format_gap_json(jump) if as_json else format_jump(jump), file=out)
    if gaps and not as_json:
        print(file=out)
        print(format_gap_table(tracker), file=out)
    if not as_json:
        print(file=out)
    print(format_summary(summary, as_json, shown if wanted else None), file=out)
    return 0
