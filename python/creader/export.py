"""Exports of a capture into what other tools open, the format chosen by the
output's extension:

    .parquet  pyarrow: columns stream_id (uint32), seq (uint32), ts_ns
              (timestamp[ns, UTC]), rx_ns (timestamp[ns, UTC], null where
              unknown), payload (binary),
              built from the Deframer's columns without an object per frame,
              in row groups of at most ROW_GROUP_ROWS frames or about
              ROW_GROUP_BYTES of payload
    .csv      the same columns as text, payload in hex, rx_ns empty where unknown
    .mcap     mcap: a channel per stream id (topic "stream/<id>"), each frame a
              message (log_time: rx_ns where known, else ts_ns; publish_time:
              ts_ns; sequence: seq; data: the payload); bad chunks and
              sequence gaps as JSON messages on "creader/bad" and
              "creader/gaps", and a "creader" metadata record with the summary

The capture is read piece by piece and each piece written out before the
next is read, so memory stays flat whatever the capture's size.

    with Capture.open("link.bin") as capture:
        result = export_capture(capture, "link.parquet", streams={1, 2})
"""

from __future__ import annotations

import importlib
import json
import os
from collections.abc import Callable, Collection
from types import ModuleType
from typing import IO, Any, Protocol

from creader import capture_json
from creader.capture import BadChunk, Batch, Capture, CaptureError, StreamFilter, Summary, frame_rows, walk
from creader.seq_gaps import SeqGaps

ROW_GROUP_ROWS = 1 << 20
ROW_GROUP_BYTES = 16 << 20
EXTRA = "pip install 'kelpo-creader[export]'"

# What each format is written with: the module it needs, or None.
FORMATS: dict[str, str | None] = {".parquet": "pyarrow", ".csv": None, ".mcap": "mcap"}
COLUMNS = ("stream_id", "seq", "ts_ns", "rx_ns", "payload")
RX_NS_MEANING = "host wall-clock receive time, ns since the Unix epoch; null where the capture has none"


class Sink(Protocol):
    def add(self, batch: Batch) -> int:
        """Writes the frames of `batch` it keeps; returns how many."""

    def finish(self, summary: Summary) -> None:
        """Completes the output."""

    def abandon(self) -> None:
        """Lets go of an output that will not be finished, writing nothing more."""


def format_of(path: str) -> str:
    """The format's extension, lower case; a one-line CaptureError for one not known."""
    extension = os.path.splitext(path)[1].lower()
    if extension not in FORMATS:
        known = ", ".join(FORMATS)
        shown = f"'{extension}'" if extension else "no extension"
        raise CaptureError(f"{path}: {shown} is not a format export writes ({known})")
    return extension


def require(extension: str) -> ModuleType | None:
    """The library a format is written with; a one-line CaptureError naming
    the extra when it is missing."""
    name = FORMATS[extension]
    if name is None:
        return None
    try:
        return importlib.import_module(name)
    except ImportError:
        raise CaptureError(f"export to {extension} needs {name}: {EXTRA}") from None


class CsvSink:
    """Text rows; payload in hex."""

    def __init__(self, out: IO[bytes], streams: StreamFilter):
        self.out = out
        self.streams = streams
        out.write((",".join(COLUMNS) + "\n").encode())

    def add(self, batch: Batch) -> int:
        payload = batch.columns.payload.hex()  # once for the piece; rows slice it
        lines = []
        for _, sid, seq, ts, rx, _, start, end in frame_rows(batch, self.streams):
            shown_rx = "" if rx is None else rx
            lines.append(f"{sid},{seq},{ts},{shown_rx},{payload[2 * start : 2 * end]}\n")
        self.out.write("".join(lines).encode("ascii"))
        return len(lines)

    def finish(self, summary: Summary) -> None:
        pass

    def abandon(self) -> None:
        pass


class ParquetSink:
    """Row groups of whole pieces' columns, handed to pyarrow as buffers."""

    def __init__(self, out: IO[bytes], streams: StreamFilter, source: str):
        self.pa = importlib.import_module("pyarrow")
        self.pq = importlib.import_module("pyarrow.parquet")
        self.compute = importlib.import_module("pyarrow.compute")
        pa = self.pa
        self.time = pa.timestamp("ns", tz="UTC")
        self.schema = pa.schema(
            [
                pa.field("stream_id", pa.uint32(), nullable=False),
                pa.field("seq", pa.uint32(), nullable=False),
                pa.field("ts_ns", self.time, nullable=False),
                pa.field("rx_ns", self.time, metadata={"description": RX_NS_MEANING}),
                pa.field("payload", pa.binary(), nullable=False),
            ],
            metadata={"creader.source": source},
        )
        # Payloads rarely repeat: a dictionary for them would only cost memory.
        self.writer = self.pq.ParquetWriter(out, self.schema, use_dictionary=["stream_id"])
        self.streams = streams
        self.pending: list[Any] = []
        self.pending_rows = 0
        self.pending_bytes = 0

    def add(self, batch: Batch) -> int:
        pa = self.pa
        columns = batch.columns
        rows = len(columns)
        if rows == 0:
            return 0

        def column(view: memoryview, kind: Any) -> Any:
            return pa.Array.from_buffers(kind, rows, [None, pa.py_buffer(view)])

        known = len(batch.rx_ns)
        rx = pa.Array.from_buffers(self.time, known, [None, pa.py_buffer(batch.rx_ns)])
        if known < rows:
            rx = pa.concat_arrays([rx, pa.nulls(rows - known, self.time)])
        payload = pa.Array.from_buffers(
            pa.large_binary(), rows, [None, pa.py_buffer(columns.offsets), pa.py_buffer(columns.payload)]
        ).cast(pa.binary())
        stream_id = column(columns.stream_id, pa.uint32())
        table = pa.Table.from_arrays(
            [stream_id, column(columns.seq, pa.uint32()), column(columns.ts_ns, self.time), rx, payload],
            schema=self.schema,
        )
        if self.streams.wanted:
            wanted = pa.array(sorted(self.streams.wanted), pa.uint32())
            table = table.filter(self.compute.is_in(table["stream_id"], value_set=wanted))
        if self.streams.without:
            without = pa.array(sorted(self.streams.without), pa.uint32())
            table = table.filter(self.compute.invert(self.compute.is_in(table["stream_id"], value_set=without)))
        self.pending.append(table)
        self.pending_rows += table.num_rows
        self.pending_bytes += table.nbytes
        if self.pending_rows >= ROW_GROUP_ROWS or self.pending_bytes >= ROW_GROUP_BYTES:
            self._write()
        return int(table.num_rows)

    def _write(self) -> None:
        if self.pending_rows:
            table = self.pa.concat_tables(self.pending)
            self.writer.write_table(table, row_group_size=max(self.pending_rows, 1))
        self.pending, self.pending_rows, self.pending_bytes = [], 0, 0

    def finish(self, summary: Summary) -> None:
        self._write()
        if hasattr(self.writer, "add_key_value_metadata"):
            self.writer.add_key_value_metadata({"creader.summary": json.dumps(summary_fields(summary))})
        self.writer.close()

    def abandon(self) -> None:
        # Its finaliser would otherwise write the footer, to a file closed by
        # then: a traceback at exit, or a cut output that looks whole.
        self.writer.is_open = False


class McapSink:
    """One channel per stream, created as each stream first shows; the bad
    chunks and sequence gaps on channels of their own."""

    BAD_TOPIC = "creader/bad"
    GAPS_TOPIC = "creader/gaps"

    def __init__(self, out: IO[bytes], streams: StreamFilter, source: str, library: str):
        writer_module = importlib.import_module("mcap.writer")
        self.writer = writer_module.Writer(out)
        self.writer.start(profile="", library=library)
        self.streams = streams
        self.source = source
        self.channels: dict[int, int] = {}
        self.gaps = SeqGaps()
        self.last_log_time = 0
        self.clamped = 0  # frames with times before the epoch, which MCAP cannot hold: written as 0
        self.bad_channel = self._json_channel(self.BAD_TOPIC, "creader.bad", ["offset", "len", "reason"])
        self.gap_channel = self._json_channel(
            self.GAPS_TOPIC, "creader.gap", ["stream_id", "previous_seq", "seq", "missing", "ts_ns"]
        )
        self.bad_count = 0
        self.gap_count = 0

    def _json_channel(self, topic: str, name: str, fields: list[str]) -> int:
        schema = {"type": "object", "properties": {f: {} for f in ["type", *fields]}, "required": ["type", *fields]}
        schema_id = self.writer.register_schema(name=name, encoding="jsonschema", data=json.dumps(schema).encode())
        channel_id: int = self.writer.register_channel(topic=topic, message_encoding="json", schema_id=schema_id)
        return channel_id

    def _channel(self, stream_id: int) -> int:
        channel = self.channels.get(stream_id)
        if channel is None:
            channel = self.writer.register_channel(
                topic=f"stream/{stream_id}",
                message_encoding="application/octet-stream",
                schema_id=0,
                metadata={"stream_id": str(stream_id)},
            )
            self.channels[stream_id] = channel
        return channel

    def _time(self, ns: int) -> int:
        return ns if ns >= 0 else 0

    def add(self, batch: Batch) -> int:
        payload = bytes(batch.columns.payload)
        written = 0
        for row in walk(batch, self.streams):
            if isinstance(row, BadChunk):
                self._bad(row)
                continue
            _, sid, seq, ts, rx, _, start, end = row
            if ts < 0 or (rx is not None and rx < 0):
                self.clamped += 1
            log_time = self._time(ts if rx is None else rx)
            self.last_log_time = log_time
            written += self._message(sid, seq, ts, log_time, payload[start:end])
            if jump := self.gaps.add(sid, seq, ts):
                self.gap_count += 1
                self._json(self.gap_channel, capture_json.gap_fields(jump))
        return written

    def _message(self, sid: int, seq: int, ts: int, log_time: int, data: bytes) -> int:
        """Writes one frame's message; how many messages that made."""
        self.writer.add_message(
            channel_id=self._channel(sid), log_time=log_time, publish_time=self._time(ts), sequence=seq, data=data
        )
        return 1

    def _bad(self, chunk: BadChunk) -> None:
        self.bad_count += 1
        self._json(self.bad_channel, capture_json.bad_fields(*chunk))

    def _json(self, channel: int, fields: dict[str, object]) -> None:
        # Logged at the time of the frame before it: chunks and gaps have no time of their own.
        self.writer.add_message(
            channel_id=channel,
            log_time=self.last_log_time,
            publish_time=self.last_log_time,
            data=json.dumps(fields).encode(),
        )

    def finish(self, summary: Summary) -> None:
        fields = {k: str(v) for k, v in summary_fields(summary).items()}
        fields["source"] = self.source
        fields["frames_with_times_before_epoch_written_as_0"] = str(self.clamped)
        self.writer.add_metadata(name="creader", data=fields)
        self.writer.finish()

    def abandon(self) -> None:
        pass


def summary_fields(summary: Summary) -> dict[str, object]:
    fields = capture_json.summary_fields(summary, summary.frames)
    del fields["type"], fields["shown"]
    return fields


def open_sink(extension: str, out: IO[bytes], streams: StreamFilter, source: str, library: str) -> Sink:
    if extension == ".parquet":
        return ParquetSink(out, streams, source)
    if extension == ".mcap":
        return McapSink(out, streams, source, library)
    return CsvSink(out, streams)


def export_capture(
    capture: Capture,
    out: IO[bytes],
    extension: str,
    *,
    streams: Collection[int] = (),
    library: str = "creader",
    progress: Callable[[int], None] | None = None,
) -> tuple[int, Summary]:
    """Writes the frames of `capture` (of `streams` only, when given) to
    `out` in the format of `extension`; returns the frames written and the
    capture's summary. `library` names the writer in the formats that keep it."""
    summary = Summary()
    sink = open_sink(extension, out, StreamFilter(streams), capture.name, library)
    written = 0
    try:
        for batch in capture.batches(summary, progress=progress):
            written += sink.add(batch)
        sink.finish(summary)
    except BaseException:
        sink.abandon()
        raise
    return written, summary
