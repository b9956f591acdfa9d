"""Exports with a schema map (creader.schema): each mapped stream's payloads
as typed, named fields; the frames of the other streams as a plain export
writes them.

    .parquet  a directory: one file per mapped stream, NAME.parquet (the
              stream's name, made safe as a file name), columns stream_id,
              seq, ts_ns, rx_ns (timestamp[ns, UTC]), then the payload's
              fields (nested messages as structs, repeated fields as lists,
              enums by name), then bad (why a payload did not decode, null
              where it did) and bad_payload (its bytes); unmapped.parquet, the
              frames of the streams the map does not name, as export.ParquetSink
              writes them; _creader-export.json, what is where and the summary
    .csv      the same layout with .csv files: nested fields flattened to
              dotted names (accel.x), lists as JSON, bytes in hex, times as
              integer nanoseconds
    .mcap     one file: a channel per mapped stream, topic its name, with the
              protobuf schema (a FileDescriptorSet) and message encoding
              protobuf, or a JSON schema and JSON messages for struct layouts
              and Python decoders; payloads that do not decode as JSON messages
              on creader/undecodable; unmapped streams as a plain export has them

Every mapped stream the export keeps gets its file, empty when the capture
has none of its frames, so that a reader's paths do not depend on the data.
Each stream's rows are written in row groups of at most ROW_GROUP_ROWS rows
or about ROW_GROUP_BYTES (sooner when all streams together hold
PENDING_BYTES), the capture read piece by piece, so memory stays bounded
whatever the capture's size and however many streams it has.

A Python decoder's columns are those of the first rows written; later rows
that do not fit them are kept as undecodable ("decoder returned values that
do not fit the columns").
"""

from __future__ import annotations

import csv
import dataclasses
import functools
import importlib
import io
import json
import os
import re
from collections import Counter
from collections.abc import Callable, Collection
from typing import IO, Any

import numpy as np

from creader.capture import Batch, Capture, StreamFilter, Summary
from creader.export import CsvSink, McapSink, ParquetSink, summary_fields
from creader.schema import PayloadError, SchemaMap, Stream, flatten

MANIFEST = "_creader-export.json"
UNMAPPED = "unmapped"
ROW_GROUP_ROWS = 1 << 17
ROW_GROUP_BYTES = 8 << 20
PENDING_BYTES = 24 << 20  # all streams' rows waiting for their row groups, at most
MAX_STEM = 100  # well inside a file name's 255 bytes, with an id and an extension after it
MISFIT = "decoder returned values that do not fit the columns"
COMMON = ("stream_id", "seq", "ts_ns", "rx_ns")
TAIL = ("bad", "bad_payload")


@dataclasses.dataclass
class StreamResult:
    """What an export wrote of one mapped stream."""

    stream: Stream
    file: str  # relative to the export's directory; the topic in MCAP
    rows: int = 0
    undecodable: Counter[str] = dataclasses.field(default_factory=Counter)


@dataclasses.dataclass
class Exported:
    """What export_with_schema wrote."""

    written: int  # frames, mapped and unmapped
    summary: Summary
    streams: dict[int, StreamResult]
    unmapped_rows: int
    unmapped_file: str
    absent: list[int]  # mapped streams kept but not in the capture


def file_stems(streams: Collection[Stream]) -> dict[int, str]:
    """A file name (without extension) per stream: its name with what a file
    name cannot hold made `_`; the stream id appended where two would meet."""
    taken = {UNMAPPED}
    stems: dict[int, str] = {}
    for stream in sorted(streams, key=lambda s: s.stream_id):
        stem = re.sub(r"[^A-Za-z0-9._-]+", "_", stream.name).strip("._")[:MAX_STEM] or f"stream_{stream.stream_id}"
        if stem.lower() in taken:
            stem = f"{stem}-{stream.stream_id}"
        taken.add(stem.lower())
        stems[stream.stream_id] = stem
    return stems


def _pa() -> Any:
    return importlib.import_module("pyarrow")


class _TypedStream:
    """One mapped stream's decoded tables, gathered into row groups and
    written by a format's `_open` and `_write` to the new file `path`. The
    file is opened with its first row group and closed when finished, so a
    map of many streams holds open only those that have had a row group."""

    def __init__(self, stream: Stream, path: str, result: StreamResult):
        self.pa = _pa()
        self.stream = stream
        self.path = path
        self.out: IO[bytes] | None = None
        self.result = result
        self.pending: list[Any] = []
        self.unfixed: list[tuple[Any, list[bytes]]] = []
        self.pending_rows = 0
        self.pending_bytes = 0
        self.python = stream.kind == "python"
        # A Python decoder's columns are known once it has returned some.
        self.schema: Any = None if self.python else stream.arrow_schema(rx_ns=True)
        self.opened = False

    def add(self, table: Any, payloads: Callable[[], list[bytes]]) -> None:
        """`payloads` gives the payloads of the table's rows, for rows kept as bytes."""
        self.result.rows += table.num_rows
        if self.schema is None:
            # A Python decoder's: its columns are fixed by its first row
            # group, so that a field null at first takes its type from later rows.
            self.unfixed.append((table, payloads()))
        else:
            table = _conform(self.pa, table, self.schema, payloads, self.result.undecodable)
            self.pending.append(table)
        self.pending_rows += table.num_rows
        self.pending_bytes += table.nbytes
        if self.pending_rows >= ROW_GROUP_ROWS or self.pending_bytes >= ROW_GROUP_BYTES:
            self.flush()

    def _fix_schema(self) -> None:
        pa = self.pa
        with_fields = [t.schema for t, _ in self.unfixed if t.num_columns > len(COMMON) + len(TAIL)]
        if not with_fields:
            self.schema = self.stream.arrow_schema(rx_ns=True)
        else:
            try:
                self.schema = pa.unify_schemas(with_fields, promote_options="permissive")
            except (pa.ArrowException, ValueError, TypeError):
                self.schema = with_fields[0]
            # Fields after the common columns, the reason and the bytes last, as to_arrow has them.
            body = [f for f in self.schema if f.name not in COMMON + TAIL]
            self.schema = pa.schema([*(self.schema.field(n) for n in COMMON), *body, *(self.schema.field(n) for n in TAIL)])
        self.pending = [
            _conform(pa, t, self.schema, functools.partial(list, p), self.result.undecodable) for t, p in self.unfixed
        ]
        self.unfixed = []

    def flush(self) -> None:
        if self.schema is None:
            self._fix_schema()
        if not self.opened:
            self.out = open(self.path, "xb")  # noqa: SIM115 -- closed by finish or abandon
            self._open(self.out, self.schema)
            self.opened = True
        if self.pending:
            self._write(self.pa.concat_tables(self.pending))
        self.pending, self.pending_rows, self.pending_bytes = [], 0, 0

    def finish(self) -> None:
        self.flush()
        assert self.out is not None
        self._close()
        self.out.flush()
        os.fsync(self.out.fileno())
        self.out.close()

    def _open(self, out: IO[bytes], schema: Any) -> None:
        raise NotImplementedError

    def _write(self, table: Any) -> None:
        raise NotImplementedError

    def _close(self) -> None:
        pass

    def _let_go(self) -> None:
        """Lets go of the format's writer, which must write nothing more."""

    def abandon(self) -> None:
        if self.opened:
            self._let_go()
        if self.out is not None:
            self.out.close()


def _conform(pa: Any, table: Any, schema: Any, payloads: Callable[[], list[bytes]], bad: Counter[str]) -> Any:
    """`table` with `schema`'s columns; rows that cannot take them (a Python
    decoder's) become undecodable rows, their payloads kept."""
    if table.schema.equals(schema):
        return table
    try:
        return _cast(pa, table, schema)
    except (pa.ArrowException, ValueError, TypeError):
        pass
    everything = payloads()
    rows = []
    for i in range(table.num_rows):
        one = table.slice(i, 1)
        try:
            rows.append(_cast(pa, one, schema))
            continue
        except (pa.ArrowException, ValueError, TypeError):
            pass
        bad[MISFIT] += 1
        arrays = [
            one[f.name].cast(f.type) if f.name in COMMON else pa.nulls(1, f.type)
            for f in schema
            if f.name not in TAIL
        ]
        arrays += [pa.array([MISFIT], schema.field("bad").type), pa.array([everything[i]], schema.field("bad_payload").type)]
        rows.append(pa.Table.from_arrays(arrays, schema=schema))
    return pa.concat_tables(rows) if rows else schema.empty_table()


def _cast(pa: Any, table: Any, schema: Any) -> Any:
    names = set(schema.names)
    for name in table.column_names:
        if name not in names and table[name].null_count < table.num_rows:
            raise ValueError(f"column {name} is not in the first rows")
    arrays = [
        table[f.name].cast(f.type) if f.name in table.column_names else pa.nulls(table.num_rows, f.type) for f in schema
    ]
    return pa.Table.from_arrays(arrays, schema=schema)


class _ParquetStream(_TypedStream):
    def _open(self, out: IO[bytes], schema: Any) -> None:
        pq = importlib.import_module("pyarrow.parquet")
        stream = self.stream
        metadata = {
            "creader.stream_id": str(stream.stream_id),
            "creader.stream": stream.name,
            "creader.kind": stream.kind,
            "creader.type": stream.type_name,
        }
        # Dictionaries only where values repeat (enum names, reasons): on
        # measurements they cost a third of the time and save nothing; zstd
        # then makes the file a third of snappy's size at about its speed.
        codec = "zstd" if self.pa.Codec.is_available("zstd") else "snappy"
        self.writer = pq.ParquetWriter(
            out, schema.with_metadata(metadata), use_dictionary=_text_columns(self.pa, schema), compression=codec
        )

    def _write(self, table: Any) -> None:
        self.writer.write_table(table, row_group_size=table.num_rows)

    def _close(self) -> None:
        self.writer.close()

    def _let_go(self) -> None:
        self.writer.is_open = False  # its finaliser would write a footer to a closed file


def _text_columns(pa: Any, schema: Any) -> list[str]:
    """The dotted paths of the string columns outside lists."""
    found: list[str] = []

    def walk(fields: Any, prefix: str) -> None:
        for field in fields:
            if pa.types.is_string(field.type):
                found.append(prefix + field.name)
            elif pa.types.is_struct(field.type):
                walk(list(field.type), f"{prefix}{field.name}.")

    walk(schema, "")
    return found


class _CsvStream(_TypedStream):
    def _open(self, out: IO[bytes], schema: Any) -> None:
        self.csv = importlib.import_module("pyarrow.csv")
        self.text_out = out
        header = self._text(schema.empty_table()).column_names
        text = io.StringIO()
        csv.writer(text, lineterminator="\n").writerow(header)
        out.write(text.getvalue().encode())
        self.options = self.csv.WriteOptions(include_header=False)

    def _text(self, table: Any) -> Any:
        """Times as integer nanoseconds, as a plain CSV export has them; nested
        fields dotted; lists as JSON, bytes in hex (flatten's text)."""
        pa = self.pa
        for name in ("ts_ns", "rx_ns"):
            if name in table.column_names:
                i = table.column_names.index(name)
                table = table.set_column(i, name, table[name].cast(pa.int64()))
        table = flatten(table)
        for i, field in enumerate(table.schema):
            column = table.column(i)
            if column.null_count == len(column) and not pa.types.is_string(field.type):
                table = table.set_column(i, field.name, pa.nulls(len(column), pa.string()))
            elif pa.types.is_list(field.type) and _plain(pa, field.type.value_type):
                table = table.set_column(i, field.name, pa.chunked_array(
                    [_json_list(pa, chunk) for chunk in column.chunks], pa.string()
                ))
        return flatten(table, text=True)

    def _write(self, table: Any) -> None:
        self.csv.write_csv(self._text(table), self.text_out, write_options=self.options)


def _plain(pa: Any, value_type: Any) -> bool:
    """Values whose Arrow text is their JSON: numbers and booleans."""
    return bool(pa.types.is_integer(value_type) or pa.types.is_floating(value_type) or pa.types.is_boolean(value_type))


def _json_list(pa: Any, chunk: Any) -> Any:
    """A list array of numbers or booleans as JSON text ("[4,3.5]"), in
    Arrow's kernels: no Python object per value."""
    compute = importlib.import_module("pyarrow.compute")
    text = pa.ListArray.from_arrays(chunk.offsets, chunk.values.cast(pa.string()))
    joined = compute.binary_join_element_wise("[", compute.binary_join(text, ","), "]", "")
    return compute.if_else(chunk.is_null(), pa.scalar(None, pa.string()), joined)


class DirectorySink:
    """An export with a schema into a directory being made: a file per mapped
    stream, one for the rest, and the manifest."""

    def __init__(self, directory: str, extension: str, schemas: SchemaMap, streams: StreamFilter, source: str):
        self.directory = directory
        self.extension = extension
        self.schemas = schemas
        self.streams = streams
        self.source = source
        kept = [s for s in schemas.values() if streams.keeps(s.stream_id)]
        stems = file_stems(kept)
        self.typed: dict[int, _TypedStream] = {}
        kind = _ParquetStream if extension == ".parquet" else _CsvStream
        for stream in kept:
            name = stems[stream.stream_id] + extension
            self.typed[stream.stream_id] = kind(stream, os.path.join(directory, name), StreamResult(stream, name))
        self.unmapped_file = UNMAPPED + extension
        self.unmapped_out = open(os.path.join(directory, self.unmapped_file), "xb")
        rest = StreamFilter(streams.wanted, without=set(schemas))
        try:
            self.unmapped: ParquetSink | CsvSink = (
                ParquetSink(self.unmapped_out, rest, source) if extension == ".parquet" else CsvSink(self.unmapped_out, rest)
            )
        except BaseException:
            self.unmapped_out.close()
            raise
        self.unmapped_rows = 0
        self.seen: set[int] = set()

    def add(self, batch: Batch) -> int:
        columns = batch.columns
        ids = np.frombuffer(columns.stream_id, np.uint32)
        present = set(np.unique(ids).tolist())
        self.seen |= present
        written = 0
        for sid in sorted(present & self.typed.keys()):
            typed = self.typed[sid]
            decoded = typed.stream.to_arrow(columns, batch.rx_ns)
            typed.result.undecodable.update(decoded.bad)
            before = typed.result.rows
            typed.add(decoded.table, functools.partial(_payloads, columns, ids, sid))
            written += typed.result.rows - before
        # Many streams each short of a row group could hold much: the
        # fullest goes out first until they all fit the budget.
        while sum(t.pending_bytes for t in self.typed.values()) > PENDING_BYTES:
            max(self.typed.values(), key=lambda t: t.pending_bytes).flush()
        unmapped = self.unmapped.add(batch)
        self.unmapped_rows += unmapped
        return written + unmapped

    def results(self) -> dict[int, StreamResult]:
        return {sid: typed.result for sid, typed in self.typed.items()}

    def absent(self) -> list[int]:
        return sorted(sid for sid in self.typed if sid not in self.seen)

    def finish(self, summary: Summary) -> None:
        for typed in self.typed.values():
            typed.finish()
        self.unmapped.finish(summary)
        self.unmapped_out.flush()
        os.fsync(self.unmapped_out.fileno())
        manifest = {
            "source": self.source,
            "format": self.extension[1:],
            "summary": summary_fields(summary),
            "streams": [
                {
                    "stream_id": sid,
                    "name": r.stream.name,
                    "kind": r.stream.kind,
                    "type": r.stream.type_name,
                    "file": r.file,
                    "rows": r.rows,
                    "undecodable": dict(r.undecodable),
                }
                for sid, r in sorted(self.results().items())
            ],
            "unmapped": {"file": self.unmapped_file, "rows": self.unmapped_rows},
            "absent": self.absent(),
        }
        with open(os.path.join(self.directory, MANIFEST), "x") as f:
            json.dump(manifest, f, indent=1)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
        self.close()

    def abandon(self) -> None:
        # Every file closed, so that the directory can be removed whatever ended the export.
        for typed in self.typed.values():
            typed.abandon()
        self.unmapped.abandon()
        self.close()

    def close(self) -> None:
        self.unmapped_out.close()


def _payloads(columns: Any, ids: Any, stream_id: int) -> list[bytes]:
    """The payloads of one stream's frames of a batch, in order."""
    offsets = np.frombuffer(columns.offsets, np.uint64).astype(np.int64)
    data = memoryview(columns.payload)
    return [bytes(data[offsets[i] : offsets[i + 1]]) for i in np.flatnonzero(ids == stream_id).tolist()]


def _strict_json(message: bytes) -> bytes:
    """A JSON message as strict readers take it: NaN and the infinities as the
    strings "NaN", "Infinity" and "-Infinity", as decode --json writes them.
    Only a message holding either word (in a value, or in a text) is read again."""
    if b"NaN" not in message and b"Infinity" not in message:
        return message
    value = json.loads(message, parse_constant=str)
    return json.dumps(value, separators=(",", ":"), allow_nan=False).encode()


class McapSchemaSink(McapSink):
    """A plain MCAP export whose mapped streams have a schema: a channel per
    mapped stream, topic its name, and its payloads as the schema's message
    encoding wants them."""

    UNDECODABLE_TOPIC = "creader/undecodable"

    def __init__(self, out: IO[bytes], streams: StreamFilter, source: str, library: str, schemas: SchemaMap):
        super().__init__(out, streams, source, library)
        self.schemas = schemas
        self.results = {
            s.stream_id: StreamResult(s, s.name) for s in schemas.values() if streams.keeps(s.stream_id)
        }
        self.undecodable_channel = self._json_channel(
            self.UNDECODABLE_TOPIC, "creader.undecodable", ["stream_id", "seq", "ts_ns", "reason", "payload"]
        )
        self.unmapped_rows = 0
        self.seen: set[int] = set()

    def _channel(self, stream_id: int) -> int:
        result = self.results.get(stream_id)
        if result is None:
            return super()._channel(stream_id)
        channel = self.channels.get(stream_id)
        if channel is None:
            stream = result.stream
            record = stream.mcap_schema()
            schema_id = self.writer.register_schema(name=record.name, encoding=record.encoding, data=record.data)
            channel = self.writer.register_channel(
                topic=stream.name,
                message_encoding=record.message_encoding,
                schema_id=schema_id,
                metadata={"stream_id": str(stream_id), "kind": stream.kind, "type": stream.type_name},
            )
            self.channels[stream_id] = channel
        return channel

    def _message(self, sid: int, seq: int, ts: int, log_time: int, data: bytes) -> int:
        """A mapped stream's payload as its schema's message encoding wants
        it; one that does not decode goes to the undecodable topic."""
        self.seen.add(sid)
        result = self.results.get(sid)
        channel = self._channel(sid)
        if result is None:
            self.unmapped_rows += 1
        else:
            try:
                data = result.stream.mcap_message(data)
                if result.stream.kind != "protobuf":
                    data = _strict_json(data)
                result.rows += 1
            except PayloadError as error:
                result.undecodable[error.reason] += 1
                self._json(self.undecodable_channel, {
                    "type": "undecodable", "stream_id": sid, "seq": seq, "ts_ns": ts, "reason": error.reason,
                    "payload": data.hex(),
                })
                return 1
        self.writer.add_message(
            channel_id=channel, log_time=log_time, publish_time=self._time(ts), sequence=seq, data=data
        )
        return 1

    def absent(self) -> list[int]:
        return sorted(sid for sid in self.results if sid not in self.seen)

    def finish(self, summary: Summary) -> None:
        self.writer.add_metadata(
            name="creader.streams",
            data={
                str(sid): json.dumps({"name": r.stream.name, "type": r.stream.type_name, "rows": r.rows,
                                      "undecodable": dict(r.undecodable)})
                for sid, r in sorted(self.results.items())
            },
        )
        super().finish(summary)


def export_with_schema(
    capture: Capture,
    target: str | IO[bytes],
    extension: str,
    schemas: SchemaMap,
    *,
    streams: Collection[int] = (),
    library: str = "creader",
    progress: Callable[[int], None] | None = None,
) -> Exported:
    """Writes the frames of `capture` (of `streams` only, when given) with
    `schemas`: into the directory `target` (new and empty) for .parquet and
    .csv, to the file `target` for .mcap."""
    summary = Summary()
    keep = StreamFilter(streams)
    sink: DirectorySink | McapSchemaSink
    if extension == ".mcap":
        assert not isinstance(target, str)
        sink = McapSchemaSink(target, keep, capture.name, library, schemas)
    else:
        assert isinstance(target, str)
        sink = DirectorySink(target, extension, schemas, keep, capture.name)
    written = 0
    try:
        for batch in capture.batches(summary, progress=progress):
            written += sink.add(batch)
        sink.finish(summary)
    except BaseException:
        sink.abandon()
        raise
    if isinstance(sink, DirectorySink):
        return Exported(written, summary, sink.results(), sink.unmapped_rows, sink.unmapped_file, sink.absent())
    return Exported(written, summary, sink.results, sink.unmapped_rows, "", sink.absent())
