"""`creader decode`: cuts a captured byte stream into frames and prints them.

Each piece of the capture is printed as soon as it has been read, so a live
pipe (`creader decode -`) shows every frame when its bytes arrive; Ctrl-C then
ends with the summary of what was read.
"""

from __future__ import annotations

import json
import sys
from collections.abc import Collection
from typing import TextIO

import _creader

from creader import capture
from creader.errors import EXIT_INTERRUPTED
from creader.frame_text import payload_preview
from creader.seq_gaps import Jump, SeqGaps, format_jump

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


def format_summary(summary: capture.Summary, as_json: bool, shown: int | None = None) -> str:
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


def run(
    path: str | None,
    as_json: bool,
    out: TextIO | None = None,
    *,
    streams: Collection[int] = (),
    gaps: bool = False,
) -> int:
    """Prints the frames of a capture (or, with `gaps`, its sequence jumps) and a summary.
    A capture that cannot be read raises OSError naming it."""
    out = out or sys.stdout
    summary = capture.Summary()
    wanted = set(streams)
    shown = 0
    tracker = SeqGaps()
    emit = format_json if as_json else format_row
    interrupted = False
    with capture.open_capture(path) as source:
        if not as_json and not gaps:
            print(HEADER, file=out, flush=True)
        pieces = capture.read_pieces(source, capture.capture_name(path))
        try:
            for frames in capture.frame_batches(pieces, summary):
                for frame in frames:
                    if wanted and frame.stream_id not in wanted:
                        continue
                    shown += 1
                    if not gaps:
                        print(emit(frame), file=out)
                    elif jump := tracker.add(frame.stream_id, frame.seq, frame.ts_ns):
                        print(format_gap_json(jump) if as_json else format_jump(jump), file=out)
                out.flush()  # what this piece completed, now: the capture may be a live pipe
        except KeyboardInterrupt:
            interrupted = True
    if gaps and not as_json:
        print(file=out)
        print(format_gap_table(tracker), file=out)
    if not as_json:
        print(file=out)
    print(format_summary(summary, as_json, shown if wanted else None), file=out)
    return EXIT_INTERRUPTED if interrupted else 0
