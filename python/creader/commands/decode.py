"""`creader decode`: cuts a captured byte stream into frames and prints them.

Each piece of the capture is printed as soon as it has been read, so a live
pipe (`creader decode -`) shows every frame when its bytes arrive; Ctrl-C then
ends with the summary of what was read, on a line of its own even when the
reader of the output was slow (the row under way is finished first). With --json every line is one JSON
object tagged by its "type" (see capture_json).
"""

from __future__ import annotations

import sys
from collections.abc import Collection, Iterator
from typing import TextIO

from creader import capture, capture_json
from creader.errors import EXIT_INTERRUPTED
from creader.frame_text import payload_preview
from creader.output import WholeLines
from creader.progress import byte_progress, on_terminal
from creader.seq_gaps import SeqGaps, format_jump

HEADER = f"{'stream':>10}  {'seq':>10}  {'ts_ns':>20}  {'len':>8}  payload"


def format_row(stream_id: int, seq: int, ts_ns: int, payload: memoryview) -> str:
    return f"{stream_id:>10}  {seq:>10}  {ts_ns:>20}  {len(payload):>8}  {payload_preview(payload)}"


def format_summary(summary: capture.Summary, shown: int | None = None) -> str:
    fields = {
        "frames": summary.frames,
        "bytes": summary.bytes,
        "bad chunks": summary.bad_chunks,
        "incomplete bytes": summary.incomplete_bytes,
        "streams": len(summary.streams),
    }
    if summary.overflow_bytes:
        fields["overflow bytes"] = summary.overflow_bytes
    if summary.frames_with_rx:
        fields["with rx_ns"] = summary.frames_with_rx
    if shown is not None:
        fields["shown"] = shown
    return "  ".join(f"{name} {value}" for name, value in fields.items())


def format_gap_table(gaps: SeqGaps) -> str:
    lines = [f"{'stream':>10}  {'jumps':>8}  {'missing':>10}"]
    for sid in sorted(gaps.per_stream):
        stream = gaps.per_stream[sid]
        lines.append(f"{sid:>10}  {stream.jumps:>8}  {stream.missing:>10}")
    return "\n".join(lines)


class Printer:
    """Turns each batch of a capture into lines: table rows or JSON rows of
    frames, bad chunks and sequence gaps, in capture order."""

    def __init__(self, out: WholeLines, as_json: bool, gaps: bool, wanted: set[int], payload: str):
        self.out = out
        # The table's header comes with the first rows: nothing is printed
        # for input refused on sight (a receive-time index on a pipe).
        self.header: list[str] = [] if as_json or gaps else [HEADER]
        self.as_json = as_json
        self.gaps = gaps
        self.wanted = wanted
        self.payload = payload
        self.shown = 0
        self.tracker = SeqGaps()

    def batch(self, batch: capture.Batch) -> None:
        lines = list(self._lines(batch))
        if lines:  # what this piece completed, now: the capture may be a live pipe
            header, self.header = self.header, []  # once, even if a Ctrl-C cuts the write short
            self.out.write("\n".join(header + lines) + "\n")

    def end(self, summary: str) -> None:
        self.out.write("\n".join([*self.header, summary]) + "\n")

    def _lines(self, batch: capture.Batch) -> Iterator[str]:
        payload = batch.columns.payload
        # Bad chunks are told in JSON; the table counts them in its summary.
        rows = capture.walk if self.as_json else capture.frame_rows
        for row in rows(batch, self.wanted):
            if isinstance(row, capture.BadChunk):
                yield capture_json.bad_row(*row)
                continue
            _, sid, seq, ts, rx, offset, start, end = row
            self.shown += 1
            if self.gaps:
                if jump := self.tracker.add(sid, seq, ts):
                    yield capture_json.gap_row(jump) if self.as_json else format_jump(jump)
                continue
            data = payload[start:end]
            if self.as_json:
                yield capture_json.frame_row(sid, seq, ts, rx, offset, data, self.payload)
            else:
                yield format_row(sid, seq, ts, data)


def run(
    path: str | None,
    as_json: bool,
    out: TextIO | None = None,
    *,
    streams: Collection[int] = (),
    gaps: bool = False,
    payload: str = "hex",
) -> int:
    """Prints the frames of a capture (or, with `gaps`, its sequence jumps) and a summary.
    A capture that cannot be read raises OSError naming it."""
    out = out or sys.stdout
    summary = capture.Summary()
    wanted = set(streams)
    interrupted = False
    with capture.Capture.open(path) as source, WholeLines(out) as lines:
        printer = Printer(lines, as_json, gaps, wanted, payload)
        # A bar between table rows on one terminal would garble both.
        showing = on_terminal() and not out.isatty() and source.size is not None
        try:
            with byte_progress(source.size, "decode", enabled=showing) as advance:
                for batch in source.batches(summary, progress=advance):
                    printer.batch(batch)
        except KeyboardInterrupt:
            interrupted = True
        shown = printer.shown if wanted else None
        if as_json:
            printer.end(capture_json.summary_row(summary, printer.shown))
        else:
            gap_table = f"\n{format_gap_table(printer.tracker)}\n" if gaps else ""
            printer.end(f"{gap_table}\n{format_summary(summary, shown)}")
    return EXIT_INTERRUPTED if interrupted else 0
