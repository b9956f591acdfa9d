"""`creader decode`: cuts a captured byte stream into frames and prints them.

Each piece of the capture is printed as soon as it has been read, so a live
pipe (`creader decode -`) shows every frame when its bytes arrive; Ctrl-C then
ends with the summary of what was read, on a line of its own even when the
reader of the output was slow (the row under way is finished first). With --json every line is one JSON
object tagged by its "type" (see capture_json). With a schema map the frames
of its streams show their fields (field_text), and with times in ISO 8601 the
timestamps read as UTC.
"""

from __future__ import annotations

import json
import sys
from collections.abc import Collection, Iterator
from typing import TYPE_CHECKING, TextIO

import _creader

from creader import capture, capture_json
from creader.errors import EXIT_INTERRUPTED
from creader.frame_text import payload_preview
from creader.iso_time import iso, iso_many
from creader.output import WholeLines
from creader.progress import byte_progress, on_terminal
from creader.seq_gaps import Jump, SeqGaps, format_jump

if TYPE_CHECKING:  # a schema needs NumPy and pyarrow: imported only when one is given
    from creader.field_text import BatchFields
    from creader.schema import SchemaMap

NULL = "null"
ISO_WIDTH = 30  # 2025-12-15T09:00:00.410000000Z


def header(time_format: str = "ns", fields: bool = False) -> str:
    ts = f"{'ts (UTC)':<{ISO_WIDTH}}" if time_format == "iso" else f"{'ts_ns':>20}"
    return f"{'stream':>10}  {'seq':>10}  {ts}  {'len':>8}  {'fields' if fields else 'payload'}"


def format_row(stream_id: int, seq: int, ts: int | str, payload: memoryview, shown: str | None = None) -> str:
    """A table row; `ts` as a number or ISO text, `shown` what stands for the
    payload (its hex preview when None)."""
    ts_text = f"{ts:>20}" if isinstance(ts, int) else ts
    return f"{stream_id:>10}  {seq:>10}  {ts_text}  {len(payload):>8}  {payload_preview(payload) if shown is None else shown}"


def bad_payload(reason: str, payload: memoryview) -> str:
    """What the table shows for a payload that did not decode."""
    return f"! {reason}: {payload_preview(payload)}".rstrip()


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

    def __init__(
        self,
        out: WholeLines,
        as_json: bool,
        gaps: bool,
        wanted: set[int],
        payload: str,
        schemas: SchemaMap | None = None,
        time_format: str = "ns",
    ):
        self.out = out
        # The table's header comes with the first rows: nothing is printed
        # for input refused on sight (a receive-time index on a pipe).
        self.header: list[str] = [] if as_json or gaps else [header(time_format, schemas is not None)]
        self.as_json = as_json
        self.gaps = gaps
        self.wanted = wanted
        self.payload = payload
        self.shown = 0
        self.tracker = SeqGaps()
        # Gap reports show no payloads: nothing to decode.
        self.schemas = None if gaps else schemas
        self.tally = None
        if self.schemas is not None:
            from creader.field_text import Tally

            self.tally = Tally(self.schemas)
        self.iso = time_format == "iso"

    def batch(self, batch: capture.Batch) -> None:
        lines = list(self._lines(batch))
        if lines:  # what this piece completed, now: the capture may be a live pipe
            header, self.header = self.header, []  # once, even if a Ctrl-C cuts the write short
            self.out.write("\n".join(header + lines) + "\n")

    def end(self, summary: str) -> None:
        self.out.write("\n".join([*self.header, summary]) + "\n")

    def _lines(self, batch: capture.Batch) -> Iterator[str]:
        columns = batch.columns
        payload = columns.payload
        fields = self._fields(columns)
        rows = self._json_rows(batch, fields) if self.as_json and fields is not None else None
        if rows is not None and not batch.bad and not self.wanted:
            self.shown += len(rows)  # every row, in order, with nothing between them
            yield from rows
            return
        times = iso_many(columns.ts_ns) if self.iso and not self.gaps and rows is None else None
        texts, reasons = (fields.text, fields.bad) if fields is not None and rows is None else ([], [])
        # Bad chunks are told in JSON; the table counts them in its summary.
        walk = capture.walk if self.as_json else capture.frame_rows
        for row in walk(batch, self.wanted):
            if isinstance(row, capture.BadChunk):
                yield capture_json.bad_row(*row)
                continue
            i, sid, seq, ts, rx, offset, start, end = row
            self.shown += 1
            if self.gaps:
                if jump := self.tracker.add(sid, seq, ts):
                    yield self._gap(jump)
                continue
            if rows is not None:
                yield rows[i]
                continue
            data = payload[start:end]
            if self.as_json:
                extra = f', "ts": "{times[i]}", "rx": {NULL if rx is None else json.dumps(iso(rx))}' if times else ""
                yield capture_json.frame_row(sid, seq, ts, rx, offset, data, self.payload, extra)
            else:
                shown = None
                if fields is not None:
                    shown = texts[i]
                    if (reason := reasons[i]) is not None:
                        shown = bad_payload(reason, data)
                yield format_row(sid, seq, ts if times is None else times[i], data, shown)

    def _fields(self, columns: _creader.FrameColumns) -> BatchFields | None:
        if self.schemas is None or self.tally is None:
            return None
        from creader.field_text import BatchFields

        binary = "base64" if self.payload == "base64" else "hex"
        fields = BatchFields(self.schemas, columns, as_json=self.as_json, binary=binary, wanted=self.wanted)
        self.tally.add(fields)
        return fields

    def _json_rows(self, batch: capture.Batch, fields: BatchFields) -> list[str]:
        """The batch's frame rows with their fields (and ISO times), made a
        column at a time: a frame's cost is then a string taken from a list."""
        from creader import field_text, json_frames

        columns = batch.columns
        extra: list[tuple[str, object]] = []
        if self.iso:
            rx = iso_many(batch.rx_ns.tolist())
            extra += [("ts", json_frames.quoted(iso_many(columns.ts_ns.tolist()))),
                      ("rx", json_frames.quoted(rx + [None] * (len(columns) - len(rx))))]
        extra += [("fields", field_text.null_filled(fields.text_array)),
                  ("fields_error", field_text.json_values(fields.bad_array))]
        return json_frames.frame_rows(columns, batch.rx_ns, self.payload, extra)

    def _gap(self, jump: Jump) -> str:
        if self.as_json:
            row = capture_json.gap_row(jump)
            return row[:-1] + f', "ts": "{iso(jump.ts_ns)}"}}' if self.iso else row
        text = format_jump(jump)
        if self.iso:
            text = text.removesuffix(f"at ts_ns {jump.ts_ns}") + f"at {iso(jump.ts_ns)}"
        return text


def run(
    path: str | None,
    as_json: bool,
    out: TextIO | None = None,
    *,
    streams: Collection[int] = (),
    gaps: bool = False,
    payload: str = "hex",
    schemas: SchemaMap | None = None,
    time_format: str = "ns",
) -> int:
    """Prints the frames of a capture (or, with `gaps`, its sequence jumps) and a summary.
    With `schemas`, the frames of its streams show their fields; `time_format`
    "iso" shows times as ISO 8601 UTC. A capture that cannot be read raises
    OSError naming it."""
    out = out or sys.stdout
    summary = capture.Summary()
    wanted = set(streams)
    interrupted = False
    with capture.Capture.open(path) as source, WholeLines(out) as lines:
        printer = Printer(lines, as_json, gaps, wanted, payload, schemas, time_format)
        # A bar between table rows on one terminal would garble both.
        showing = on_terminal() and not out.isatty() and source.size is not None
        try:
            with byte_progress(source.size, "decode", enabled=showing) as advance:
                for batch in source.batches(summary, progress=advance):
                    printer.batch(batch)
        except KeyboardInterrupt:
            interrupted = True
        shown = printer.shown if wanted else None
        tally = printer.tally  # none with --gaps: no payloads were shown
        if as_json:
            row = capture_json.summary_row(summary, printer.shown)
            if tally is not None:
                row = row[:-1] + f', "schema": {json.dumps(tally.fields(summary.streams))}}}'
            printer.end(row)
        else:
            gap_table = f"\n{format_gap_table(printer.tracker)}\n" if gaps else ""
            field_table = "\n" + "\n".join(tally.lines(summary.streams)) + "\n" if tally is not None else ""
            printer.end(f"{gap_table}{field_table}\n{format_summary(summary, shown)}")
    return EXIT_INTERRUPTED if interrupted else 0
