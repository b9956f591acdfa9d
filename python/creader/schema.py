"""Payloads with meaning: which stream carries which message, and decoding it.

A schema map is one small TOML file. Paths in it are relative to the file.

    # Where protobuf messages come from: FileDescriptorSets as
    # `protoc --include_imports --descriptor_set_out` writes them, and/or .proto
    # files compiled when the map is loaded (grpcio-tools' protoc). Each key
    # takes a path or a list of paths.
    descriptor_set = "telemetry.binpb"
    proto = ["extra.proto"]
    proto_path = ["."]          # import directories (default: each .proto's own)

    [streams.1]                 # the stream id: 0 to 4294967295
    name = "imu"                # optional; "stream/<id>" when absent
    protobuf = "kelpo_schema.v1.telemetry.Imu"

    [streams.5]                 # a C struct: a `struct` format and a name per item
    name = "motor"
    struct = "<IhhB3x"
    fields = ["t_ms", "current_ma", "rpm", "flags"]

    [streams.9]                 # anything else: a function bytes -> mapping,
    python = "decoders.py:gps"  # from a file beside the map or an importable module

Every stream names exactly one of `protobuf`, `struct` (with `fields`) or
`python`. One stream without a file: `quick("1=telemetry.proto:pkg.Imu")`,
`quick("1=telemetry.binpb:pkg.Imu")`, `quick("5=struct:<IhhB3x:t_ms,current_ma,rpm,flags")`
or `quick("9=python:decoders:gps")`; `from_argument` takes either form.

    schemas = load("telemetry.toml")   # load(): the example in data/schemas/
    schemas.decode(frame)              # a protobuf message, or a dict
    schemas.decode(payload, 5)         # the same for bytes of stream 5
    schemas.to_mapping(frame)          # a plain dict for every kind
    decoded = schemas.to_arrow(batch.columns, stream_id=1, rx_ns=batch.rx_ns)
    decoded.table                      # stream_id, seq, ts_ns, [rx_ns], the fields, bad, bad_payload
    decoded.bad                        # Counter: reason -> frames that did not decode
    schemas.decode_columns(columns)    # {stream_id: Decoded} for every mapped stream present
    schemas[5].to_numpy(columns)       # a struct stream as a NumPy structured array
    flatten(decoded.table)             # nested columns as dotted names (text=True: lists as JSON)
    schemas[1].mcap_schema()           # McapSchema: name, "protobuf"/"jsonschema", data, message encoding
    schemas[5].mcap_message(payload)   # the bytes an MCAP message carries
    schemas.absent(streams_seen)       # stream ids the map names that the capture lacks

In a table, ts_ns and rx_ns are timestamp[ns, UTC]; nested messages are struct
columns (null where unset), repeated fields lists, maps Arrow maps, enums
their names (an unknown number as its digits), fields with presence null
where unset; a message nested in itself stays serialized (binary). Protobuf
batches decode straight into Arrow buffers in _creader, by a plan of the
message's fields, with no object per message; a message with maps, groups,
extensions or a type nested in itself goes through upb (one parse of
the batch, then a column per field), with the same table. A proto2 string
that is not UTF-8 makes its row bad ("protobuf string field is not UTF-8"):
no string column holds it. Struct layouts are cut by NumPy with no Python per
frame. A Python decoder's columns are
inferred by pyarrow from what it returns; it runs in this process, once per
payload. Its result is checked once into plain data: one that holds itself,
nests past MAX_DECODER_NESTING or holds over MAX_DECODER_VALUES values is a
bad payload, as is anything the decoder raises (SystemExit too; not
KeyboardInterrupt). What it prints, at import or decoding, goes to stderr:
stdout is the tool's output. A struct layout of no bytes, or larger than
MAX_PAYLOAD, is refused when the map loads.

A mistake in what was asked for (the map, a descriptor set, a .proto, a name)
is a SchemaError of one line naming the file. A payload that does not decode
never raises out of a batch: its row keeps the bytes in `bad_payload` and the
reason in `bad`, and `Decoded.bad` counts it. A single `decode` raises
PayloadError with the reason.

A payload field named like a common column (stream_id, seq, ts_ns, rx_ns,
bad, bad_payload) is written with a trailing underscore (`seq_`).
"""

from __future__ import annotations

import base64
import dataclasses
import importlib
import importlib.util
import itertools
import json
import operator
import os
import pathlib
import re
import stat
import struct
import subprocess
import sys
import tempfile
import tomllib
from collections import Counter
from collections.abc import Callable, Iterable, Iterator, Mapping
from importlib import resources
from types import ModuleType
from typing import Any, Literal, NamedTuple

import numpy as np
import numpy.typing as npt

import _creader

from creader import arguments

Kind = Literal["protobuf", "struct", "python"]
COMMON_COLUMNS = ("stream_id", "seq", "ts_ns", "rx_ns", "bad", "bad_payload")
MAX_STREAM_ID = 0xFFFFFFFF
EXAMPLE_MAP = "telemetry.toml"
_INSTALL_HINT = "pip install 'kelpo-creader[schema]'"
_PROTOC_TIMEOUT_S = 120
# The largest payload a frame carries: a struct record larger than this can
# never arrive, and its layout is refused when the map loads.
MAX_PAYLOAD = 4_177_848
# How deep a Python decoder's result may nest (mappings and lists within each
# other), as the native decoder takes messages within messages; and how many
# values it may hold, so that a result shared with itself cannot grow past
# what the payload could mean.
MAX_DECODER_NESTING = 32
MAX_DECODER_VALUES = 1 << 22


class SchemaError(ValueError):
    """What was asked for is wrong: one line naming the file and the fault."""


class PayloadError(ValueError):
    """One payload did not decode; `reason` is the short form batches count by."""

    def __init__(self, stream_id: int, reason: str):
        super().__init__(f"stream {stream_id}: {reason}")
        self.stream_id = stream_id
        self.reason = reason


class McapSchema(NamedTuple):
    """What an MCAP writer needs for a stream's channel and schema record."""

    name: str  # the schema's name: the message's full name, or the stream's name
    encoding: str  # "protobuf" or "jsonschema"
    data: bytes  # a serialized FileDescriptorSet, or a JSON schema
    message_encoding: str  # "protobuf" (payloads as they are) or "json" (mcap_message's output)


class Decoded(NamedTuple):
    """One stream's rows of a batch as a table, and the payloads that did not decode."""

    table: Any  # pyarrow.Table
    bad: Counter[str]  # reason -> count


class StructRows(NamedTuple):
    """A struct stream's rows of a batch as a NumPy structured array."""

    array: npt.NDArray[Any]  # one record per payload that decoded
    rows: npt.NDArray[np.int64]  # their row numbers in the batch
    bad: Counter[str]
    bad_rows: npt.NDArray[np.int64]  # the row numbers of the rest, kept as bytes in the batch


def _need(module: str, package: str, what: str) -> ModuleType:
    try:
        return importlib.import_module(module)
    except ImportError:
        raise SchemaError(f"{what} needs {package}: {_INSTALL_HINT}") from None


def _pa() -> Any:
    return _need("pyarrow", "pyarrow", "decoding to Arrow")


def _regular_file(path: pathlib.Path, what: str, source: str) -> None:
    """Refuses what is not a regular file: a FIFO or a device would be read
    forever, or wait for a writer that never comes."""
    try:
        mode = path.stat().st_mode
    except OSError as e:
        raise SchemaError(f"{source}: {what}{path}: {e.strerror or _one_line(e)}") from None
    if not stat.S_ISREG(mode):
        raise SchemaError(f"{source}: {what}{path}: not a regular file")


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def _one_line(text: object) -> str:
    return " ".join(str(text).split())


# ---------------------------------------------------------------- payload types


class _Payload:
    """How one stream's payloads decode; a subclass per kind."""

    kind: Kind
    type_name: str

    def decode(self, payload: Any) -> Any:
        raise NotImplementedError

    def to_mapping(self, value: Any) -> dict[str, Any]:
        raise NotImplementedError


@dataclasses.dataclass
class _Selection:
    """The rows of one stream in a FrameColumns batch."""

    rows: npt.NDArray[np.int64]
    starts: npt.NDArray[np.int64]
    lengths: npt.NDArray[np.int64]
    payload: npt.NDArray[np.uint8]
    selected: npt.NDArray[np.bool_]  # per frame of the batch
    all_lengths: npt.NDArray[np.int64]  # per frame of the batch

    @property
    def whole(self) -> bool:
        """Every frame of the batch is selected: the payloads are the whole buffer."""
        return bool(self.selected.all())

    def byte_mask(self) -> npt.NDArray[np.bool_]:
        return np.repeat(self.selected, self.all_lengths)

    def payloads(self) -> list[bytes]:
        data = self.payload
        return [data[s : s + n].tobytes() for s, n in zip(self.starts.tolist(), self.lengths.tolist())]


class _Protobuf(_Payload):
    kind: Kind = "protobuf"

    def __init__(self, cls: Any, pool: Any, files: Mapping[str, Any], wrapper: Any):
        self.cls = cls
        self.descriptor = cls.DESCRIPTOR
        self.type_name = self.descriptor.full_name
        self.parse: Callable[[Any], Any] = cls.FromString
        self._pool = pool
        self._files = files
        self._wrapper = wrapper
        self._columns: _MessageColumns | None = None
        self._wire_plan: object = _UNPLANNED
        # False sends batches through upb, message by message (to compare the two).
        self.columnar = True
        self._decode_error: type[Exception] = _pb("message").DecodeError

    def decode(self, payload: Any) -> Any:
        try:
            return self.parse(payload)
        except self._decode_error as e:
            raise PayloadError(-1, _parse_reason(e)) from None

    def to_mapping(self, value: Any) -> dict[str, Any]:
        return _message_to_dict(value)

    def columns(self) -> _MessageColumns:
        if self._columns is None:
            self._columns = _MessageColumns(_pa(), self.descriptor, ())
        return self._columns

    def wire_plan(self) -> tuple[Any, ...] | None:
        """What _creader's columnar decoder needs to know of the message, or
        None when the message has what it leaves to upb (see _wire_plan)."""
        if self._wire_plan is _UNPLANNED:
            self._wire_plan = _wire_plan(self.descriptor, ()) if _PROTOBUF_COLUMNS is not None else None
        return self._wire_plan  # type: ignore[return-value]

    def arrow_columns(self, columns: _creader.FrameColumns, stream_id: int) -> _ArrowRows | None:
        """Every field as an array with a row per payload of the stream, by the
        columnar decoder with no object per message; None where it does not
        serve (a message it leaves to upb, a batch past 32-bit offsets)."""
        plan = self.wire_plan()
        if plan is None or _PROTOBUF_COLUMNS is None or not self.columnar:
            return None
        try:
            outcomes, nodes = _PROTOBUF_COLUMNS(columns, stream_id, plan)
        except OverflowError:
            return None
        fields = self.columns().fields
        arrays = [_node_array(f, node) for f, node in zip(fields, nodes)]
        codes = np.frombuffer(outcomes, np.uint8)
        bad_at = np.flatnonzero(codes).tolist()
        reasons = [_OUTCOME_REASONS[int(codes[i])] for i in bad_at]
        return _ArrowRows(arrays, [f.name for f in fields], bad_at, reasons)

    def parse_many(self, sel: _Selection) -> tuple[list[Any], list[int], list[str]]:
        """Parses every payload: one parse of all of them as a repeated field,
        then one at a time only when some payload is bad."""
        if len(sel.rows) == 0:
            return [], [], []
        try:
            return list(self._wrapper.FromString(_as_repeated_field(sel)).items), [], []
        except Exception:
            pass
        good: list[Any] = []
        bad_at: list[int] = []
        reasons: list[str] = []
        for i, p in enumerate(sel.payloads()):
            try:
                good.append(self.parse(p))
            except Exception as e:
                bad_at.append(i)
                reasons.append(_parse_reason(e))
        return good, bad_at, reasons

    def descriptor_set(self) -> bytes:
        """The message's file and every file it imports, dependencies first."""
        fds = _pb("descriptor_pb2").FileDescriptorSet()
        done: set[str] = set()

        def add(name: str) -> None:
            if name in done:
                return
            done.add(name)
            proto = self._files[name]
            for dep in proto.dependency:
                add(dep)
            fds.file.append(proto)

        add(self.descriptor.file.name)
        return bytes(fds.SerializeToString())


def _parse_reason(error: Exception) -> str:
    """Why upb refused a payload: its nesting limit (messages within messages
    past 100) named, as the cause is not the bytes being broken."""
    if "MaxDepth" in str(error):
        return "protobuf payload nests messages over 100 deep"
    return "protobuf payload did not parse"


def _as_repeated_field(sel: _Selection) -> bytes:
    """The payloads as the body of a message whose field 1 repeats them: each
    one led by its tag (field 1, length-delimited) and its length as a varint."""
    lengths = sel.lengths
    n = len(lengths)
    data = sel.payload if sel.whole else sel.payload[sel.byte_mask()]
    varint_bytes = np.ones(n, np.int64)
    for bits in (7, 14, 21, 28):
        varint_bytes += lengths >= (1 << bits)
    # Row i's prefix: the tag, then 7 bits of the length per byte, low first,
    # the top bit set on all but the last.
    prefix = np.zeros((n, 6), np.int64)
    prefix[:, 0] = 0x0A
    for j in range(5):
        more = varint_bytes > j + 1
        prefix[:, 1 + j] = ((lengths >> (7 * j)) & 0x7F) | (more.astype(np.int64) << 7)
    used = np.arange(6) <= varint_bytes[:, None]
    at = np.zeros(n, np.int64)
    np.cumsum(lengths[:-1], out=at[1:])
    out = np.insert(data, np.repeat(at, 1 + varint_bytes), prefix[used].astype(np.uint8))
    return out.tobytes()


def _pb(name: str) -> Any:
    return _need(f"google.protobuf.{name}", "protobuf", "protobuf payloads")


def _message_to_dict(msg: Any) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for field in msg.DESCRIPTOR.fields:
        out[field.name] = _field_value(msg, field)
    return out


def _scalar(field: Any, value: Any) -> Any:
    if field.type == _ENUM:
        names = field.enum_type.values_by_number
        return names[value].name if value in names else str(value)
    if field.message_type is not None:
        return _message_to_dict(value)
    return value


def _field_value(msg: Any, field: Any) -> Any:
    value = getattr(msg, field.name)
    if _is_map(field):
        value_field = field.message_type.fields_by_name["value"]
        return {k: _scalar(value_field, value[k]) for k in value}
    if field.is_repeated:
        return [_scalar(field, v) for v in value]
    if field.has_presence and not msg.HasField(field.name):
        return None
    return _scalar(field, value)


def _is_map(field: Any) -> bool:
    return bool(field.message_type is not None and field.is_repeated and field.message_type.GetOptions().map_entry)


# protobuf's FieldDescriptor type numbers
_ENUM, _MESSAGE, _GROUP = 14, 11, 10
_STRING = 9
_UTF8_VERIFY = 2  # FeatureSet.utf8_validation
_UNPLANNED = object()
_MAX_PLAN_NESTING = 32  # messages within messages; _creader takes up to 64
_PROTOBUF_COLUMNS: Callable[..., Any] | None = getattr(_creader, "_protobuf_columns", None)
_OUTCOME_REASONS = {1: "protobuf payload did not parse", 2: "protobuf string field is not UTF-8"}


class _ArrowRows(NamedTuple):
    """A payload type's columns of a batch, a row per payload (null where bad)."""

    arrays: list[Any]
    names: list[str]
    bad_at: list[int]
    reasons: list[str]


def _proto3_optional(descriptor: Any) -> set[str]:
    """The fields of a message declared `optional` in proto3: each sits in a
    oneof of its own that the decoder need not know of."""
    proto = _pb("descriptor_pb2").DescriptorProto()
    descriptor.CopyToProto(proto)
    return {f.name for f in proto.field if f.proto3_optional}


def _wire_plan(descriptor: Any, stack: tuple[str, ...]) -> tuple[Any, ...] | None:
    """A message's fields as _creader._protobuf_columns takes them: (number,
    type, repeated, has_presence, utf8_required, closed enum numbers or None,
    the nested plan or None, the oneof's index or -1). None for what stays
    with upb: maps, groups, extensions, messages that hold themselves and
    nesting past _MAX_PLAN_NESTING."""
    if descriptor.extension_ranges or descriptor.full_name in stack or len(stack) >= _MAX_PLAN_NESTING:
        return None
    inner = (*stack, descriptor.full_name)
    optional = _proto3_optional(descriptor) if descriptor.oneofs else set()
    plan = []
    for field in descriptor.fields:
        if field.type == _GROUP or _is_map(field):
            return None
        oneof = -1
        if field.containing_oneof is not None and field.name not in optional:
            oneof = field.containing_oneof.index
        nested = None
        if field.type == _MESSAGE:
            nested = _wire_plan(field.message_type, inner)
            if nested is None:
                return None
        closed = None
        if field.type == _ENUM and field.enum_type.is_closed:
            closed = tuple(v.number for v in field.enum_type.values)
        utf8 = field.type == _STRING and field._GetFeatures().utf8_validation == _UTF8_VERIFY
        plan.append((field.number, field.type, bool(field.is_repeated),
                     bool(field.has_presence and not field.is_repeated), bool(utf8), closed, nested, oneof))
    return tuple(plan)


def _node_array(column: _FieldColumn, node: tuple[Any, ...]) -> Any:
    """One field's array from the decoder's buffers for it."""
    pa = column.pa
    if column.field.is_repeated:
        length, validity, _, offsets, _, (element,) = node
        return pa.Array.from_buffers(column.type, length, [_buffer(pa, validity), pa.py_buffer(offsets)],
                                     children=[_value_array(column, element)])
    return _value_array(column, node)


def _value_array(column: _FieldColumn, node: tuple[Any, ...]) -> Any:
    pa = column.pa
    length, validity, values, offsets, data, children = node
    if column.message is not None:
        parts = [_node_array(f, child) for f, child in zip(column.message.fields, children)]
        return pa.Array.from_buffers(column.value_type, length, [_buffer(pa, validity)], children=parts)
    if column.field.type == _ENUM:
        return _enum_names(pa, column.enum_names, np.frombuffer(values, np.int32), validity, length)
    if offsets:
        return pa.Array.from_buffers(column.value_type, length,
                                     [_buffer(pa, validity), pa.py_buffer(offsets), pa.py_buffer(data)])
    return pa.Array.from_buffers(column.value_type, length, [_buffer(pa, validity), pa.py_buffer(values)])


def _buffer(pa: Any, data: bytes | None) -> Any:
    return None if data is None else pa.py_buffer(data)


def _enum_names(pa: Any, names: dict[int, str], numbers: npt.NDArray[np.int32], validity: bytes | None,
                length: int) -> Any:
    """Enum numbers as their names (an unknown number as its digits): a name
    per number of their range (or per distinct number, for a wide range),
    then taken per row."""
    low, high = (int(numbers.min()), int(numbers.max())) if len(numbers) else (0, 0)
    if high - low < 256:
        labels = pa.array([names.get(v) or str(v) for v in range(low, high + 1)], pa.string())
        at = numbers - np.int32(low)
    else:
        distinct, at = np.unique(numbers, return_inverse=True)
        labels = pa.array([names.get(v) or str(v) for v in distinct.tolist()], pa.string())
    mask = None
    if validity is not None:
        mask = ~np.unpackbits(np.frombuffer(validity, np.uint8), count=length, bitorder="little").astype(np.bool_)
    return labels.take(pa.array(at.astype(np.int32), mask=mask))
_SCALAR_TYPES = {
    1: "float64", 2: "float32", 3: "int64", 4: "uint64", 5: "int32", 6: "uint64", 7: "uint32",
    8: "bool_", 9: "string", 12: "binary", 13: "uint32", 15: "int32", 16: "int64", 17: "int32",
    18: "int64",
}


class _FieldColumn:
    """One field of a message as an Arrow array, from a list of messages."""

    def __init__(self, pa: Any, field: Any, stack: tuple[str, ...]):
        self.name = field.name
        self.field = field
        self.get = operator.attrgetter(field.name)
        self.presence = field.has_presence and not field.is_repeated
        self.pa = pa
        self.map_value: _FieldColumn | None = None
        self.map_key: _FieldColumn | None = None
        self.message: _MessageColumns | None = None
        self.recursive = False
        self.enum_names: dict[int, str] = {}
        self.value_type: Any = None
        self.type: Any = None
        if _is_map(field):
            entry = field.message_type
            self.map_key = _FieldColumn(pa, entry.fields_by_name["key"], stack)
            self.map_value = _FieldColumn(pa, entry.fields_by_name["value"], stack)
            self.type = pa.map_(self.map_key.value_type, self.map_value.value_type)
            return
        self.value_type = self._value_type(pa, field, stack)
        self.type = pa.list_(self.value_type) if field.is_repeated else self.value_type

    def _value_type(self, pa: Any, field: Any, stack: tuple[str, ...]) -> Any:
        if field.type in (_MESSAGE, _GROUP):
            if field.message_type.full_name in stack:
                # A message that holds itself has no finite Arrow type: its
                # nested copies stay serialized.
                self.recursive = True
                return pa.binary()
            self.message = _MessageColumns(pa, field.message_type, stack)
            return self.message.type
        if field.type == _ENUM:
            self.enum_names = {v.number: v.name for v in field.enum_type.values}
            return pa.string()
        return getattr(pa, _SCALAR_TYPES[field.type])()

    def values(self, items: list[Any]) -> Any:
        """An array of this field's non-repeated values of `items` (the
        elements of a repeated field, or single values)."""
        pa = self.pa
        if self.message is not None:
            return self.message.struct(items)
        if self.recursive:
            return pa.array([m.SerializeToString() for m in items], pa.binary())
        if self.field.type == _ENUM:
            names = self.enum_names
            return pa.array([names.get(v) or str(v) for v in items], pa.string())
        return pa.array(items, self.value_type)

    def array(self, msgs: list[Any]) -> Any:
        pa = self.pa
        got = list(map(self.get, msgs))
        if self.map_key is not None and self.map_value is not None:
            offsets = _offsets(map(len, got))
            pairs = list(itertools.chain.from_iterable(m.items() for m in got))
            keys = self.map_key.values([k for k, _ in pairs])
            vals = self.map_value.values([v for _, v in pairs])
            return pa.MapArray.from_arrays(pa.array(offsets, pa.int32()), keys, vals)
        if self.field.is_repeated:
            offsets = _offsets(map(len, got))
            # A slice of a repeated field is a list made in one call, where
            # iterating it makes a call per element.
            flat = self.values(list(itertools.chain.from_iterable(map(_ALL, got))))
            return pa.ListArray.from_arrays(pa.array(offsets, pa.int32()), flat)
        values = self.values(got)
        if self.presence:
            absent = [not h for h in map(type(msgs[0]).HasField, msgs, itertools.repeat(self.name))] if msgs else []
            if any(absent):
                return _with_nulls(pa, values, absent)
        return values


_ALL = operator.itemgetter(slice(None))


def _offsets(lengths: Iterable[int]) -> list[int]:
    return [0, *itertools.accumulate(lengths)]


def _with_nulls(pa: Any, values: Any, absent: list[bool]) -> Any:
    if isinstance(values, pa.StructArray):
        return pa.StructArray.from_arrays(
            values.flatten(), fields=list(values.type), mask=pa.array(absent, pa.bool_())
        )
    compute = _need("pyarrow.compute", "pyarrow", "decoding to Arrow")
    return compute.if_else(pa.array(absent, pa.bool_()), pa.scalar(None, values.type), values)


class _MessageColumns:
    """A message type as Arrow columns: a struct column where it is nested."""

    def __init__(self, pa: Any, descriptor: Any, stack: tuple[str, ...]):
        inner = (*stack, descriptor.full_name)
        self.pa = pa
        self.fields = [_FieldColumn(pa, f, inner) for f in descriptor.fields]
        self.type = pa.struct([pa.field(f.name, f.type) for f in self.fields])

    def arrays(self, msgs: list[Any]) -> list[Any]:
        return [f.array(msgs) for f in self.fields]

    def struct(self, msgs: list[Any]) -> Any:
        if not self.fields:
            return self.pa.array([{}] * len(msgs), self.type)
        return self.pa.StructArray.from_arrays(self.arrays(msgs), fields=list(self.type))


_STRUCT_CODES = "xcbB?hHiIlLqQnNefdspP"
_STRUCT_TOKEN = re.compile(r"\s*(\d*)([a-zA-Z?])")


class _Struct(_Payload):
    kind: Kind = "struct"

    def __init__(self, fmt: str, names: list[str], where: str):
        try:
            self.layout = struct.Struct(fmt)
        except (struct.error, TypeError) as e:
            raise SchemaError(f"{where}: struct format {fmt!r}: {_one_line(e)}") from None
        self.type_name = fmt
        self.fields = names
        formats, offsets, self.json_types = self._items(fmt, where)
        if len(formats) != len(names):
            raise SchemaError(f"{where}: struct format {fmt!r} holds {_count(len(formats), 'item')} "
                              f"but fields has {_count(len(names), 'name')}")
        if self.layout.size == 0:
            raise SchemaError(f"{where}: struct format {fmt!r} takes no bytes")
        if self.layout.size > MAX_PAYLOAD:
            raise SchemaError(f"{where}: struct format {fmt!r} takes {self.layout.size} bytes, "
                              f"over the {MAX_PAYLOAD} a frame's payload can hold")
        dtype_fields: dict[str, Any] = {"names": names, "formats": formats, "offsets": offsets, "itemsize": self.layout.size}
        self.dtype: np.dtype[Any] = np.dtype(dtype_fields)  # type: ignore[call-overload]

    def _items(self, fmt: str, where: str) -> tuple[list[str], list[int], list[dict[str, str]]]:
        """The NumPy format and offset of each item of `fmt`, with its JSON schema type."""
        order = fmt[:1] if fmt[:1] in "@=<>!" else "@"
        body = fmt[1:] if fmt[:1] in "@=<>!" else fmt
        endian = ">" if order in ">!" or (order in "@=" and sys.byteorder == "big") else "<"
        prefix = order
        formats: list[str] = []
        offsets: list[int] = []
        json_types: list[dict[str, str]] = []
        pos = 0
        for match in _STRUCT_TOKEN.finditer(body):
            count_text, code = match.groups()
            pos = match.end()
            count = int(count_text) if count_text else 1
            if code not in _STRUCT_CODES:
                raise SchemaError(f"{where}: struct format {fmt!r}: {code!r} is not a struct item")
            if code == "p":
                raise SchemaError(f"{where}: struct format {fmt!r}: 'p' (Pascal strings) has no fixed field form")
            if code == "x":
                prefix += f"{count}x"
                continue
            if count == 0:
                # `0s` is an item of no bytes, `0I` no item at all: neither has a column.
                raise SchemaError(f"{where}: struct format {fmt!r}: {count_text}{code} holds nothing")
            repeat = 1 if code == "s" else count
            for _ in range(repeat):
                item = f"{count}s" if code == "s" else code
                offsets.append(struct.calcsize(prefix + "0" + code) if code != "s" else struct.calcsize(prefix))
                prefix += item
                size = struct.calcsize(order + item)
                if code == "s":
                    formats.append(f"S{count}")
                    json_types.append({"type": "string", "contentEncoding": "base64"})
                elif code == "c":
                    formats.append("S1")
                    json_types.append({"type": "string", "contentEncoding": "base64"})
                elif code == "?":
                    formats.append("?")
                    json_types.append({"type": "boolean"})
                elif code in "efd":
                    formats.append(f"{endian}f{size}")
                    json_types.append({"type": "number"})
                else:
                    signed = code.islower()
                    formats.append(f"{endian}{'i' if signed else 'u'}{size}")
                    json_types.append({"type": "integer"})
        if body[pos:].strip():
            raise SchemaError(f"{where}: struct format {fmt!r}: cannot read {body[pos:].strip()!r}")
        return formats, offsets, json_types

    def decode(self, payload: Any) -> dict[str, Any]:
        try:
            values = self.layout.unpack(payload)
        except struct.error:
            raise PayloadError(-1, self._size_reason(len(memoryview(payload)))) from None
        return dict(zip(self.fields, values))

    def to_mapping(self, value: Any) -> dict[str, Any]:
        return dict(value)

    def _size_reason(self, size: int) -> str:
        return f"payload of {size} bytes, the layout takes {self.layout.size}"

    def records(self, sel: _Selection) -> tuple[npt.NDArray[Any], npt.NDArray[np.bool_], Counter[str]]:
        """Every payload of the right size as one record, with no per-frame Python."""
        size = self.layout.size
        fits = sel.lengths == size
        # The records' bytes, picked by a byte mask over the batch (a byte per
        # payload byte), not an index per record byte.
        fitting_frames = sel.selected & (sel.all_lengths == size)
        total = int(sel.all_lengths.sum())
        raw = sel.payload[:total] if fitting_frames.all() else sel.payload[:total][np.repeat(fitting_frames, sel.all_lengths)]
        records = raw.view(self.dtype)
        bad: Counter[str] = Counter()
        wrong, counts = np.unique(sel.lengths[~fits], return_counts=True)
        for n, c in zip(wrong.tolist(), counts.tolist()):
            bad[self._size_reason(n)] += c
        return records, fits, bad


class _Python(_Payload):
    kind: Kind = "python"

    def __init__(self, function: Callable[[bytes], Any], type_name: str):
        self.function = function
        self.type_name = type_name

    def decode(self, payload: Any) -> dict[str, Any]:
        with _decoder_output():
            return self.decode_quietly(payload)

    def decode_quietly(self, payload: Any) -> dict[str, Any]:
        """decode, with the caller having sent the decoder's stdout aside."""
        try:
            value = self.function(bytes(payload))
        except KeyboardInterrupt:
            raise
        except BaseException as e:  # SystemExit too: the payload's fault, not the end of the program
            raise PayloadError(-1, f"decoder raised {type(e).__name__}") from e
        if not isinstance(value, Mapping):
            raise PayloadError(-1, f"decoder returned {type(value).__name__}, not a mapping")
        return _plain(value)

    def to_mapping(self, value: Any) -> dict[str, Any]:
        return dict(value)


class _decoder_output:
    """While a user's decoder runs (or its module is imported), what it prints
    goes to stderr: stdout carries the tool's own output (JSON lines, a table),
    which a stray print() would corrupt. Writes to file descriptor 1 itself
    are beyond this."""

    def __enter__(self) -> None:
        self._saved = sys.stdout
        sys.stdout = sys.stderr

    def __exit__(self, *_: object) -> None:
        sys.stdout = self._saved


class _Plain:
    """A Python decoder's result as plain data, checked in one pass before
    Arrow or JSON sees it: mappings as dicts with str keys, lists and tuples
    as lists, other values as they are. A result that holds itself, nests past
    MAX_DECODER_NESTING or holds over MAX_DECODER_VALUES values is refused
    (PayloadError): Arrow would crash on the first and take memory quadratic
    in the depth on the second."""

    def __init__(self) -> None:
        self.values = 0
        self.open: set[int] = set()  # the containers being converted: one met again holds itself

    def convert(self, value: Any, depth: int) -> Any:
        self.values += 1
        if self.values > MAX_DECODER_VALUES:
            raise PayloadError(-1, f"decoder returned over {MAX_DECODER_VALUES} values")
        is_mapping = isinstance(value, Mapping)
        if not is_mapping and not isinstance(value, list | tuple):
            return value
        if depth >= MAX_DECODER_NESTING:
            raise PayloadError(-1, f"decoder returned values nested over {MAX_DECODER_NESTING} deep")
        key = id(value)
        if key in self.open:
            raise PayloadError(-1, "decoder returned a value that holds itself")
        self.open.add(key)
        try:
            if is_mapping:
                out: dict[str, Any] = {}
                for k, v in value.items():
                    if not isinstance(k, str):
                        raise PayloadError(-1, "decoder returned a mapping with keys that are not strings")
                    out[k] = self.convert(v, depth + 1)
                return out
            return [self.convert(v, depth + 1) for v in value]
        finally:
            self.open.discard(key)


def _plain(value: Mapping[Any, Any]) -> dict[str, Any]:
    try:
        out: dict[str, Any] = _Plain().convert(value, 0)
    except PayloadError:
        raise
    except Exception as e:  # a mapping whose items() raised
        raise PayloadError(-1, f"decoder returned a mapping that raised {type(e).__name__}") from e
    return out


# ---------------------------------------------------------------- streams


@dataclasses.dataclass
class Stream:
    """One stream of a schema map: its id, name and how its payloads decode."""

    stream_id: int
    name: str
    payload: _Payload

    @property
    def kind(self) -> Kind:
        return self.payload.kind

    @property
    def type_name(self) -> str:
        """The message's full name, the struct format, or the decoder's module:function."""
        return self.payload.type_name

    @property
    def message_class(self) -> Any:
        """For a protobuf stream, the message class (parse with FromString)."""
        return self.payload.cls if isinstance(self.payload, _Protobuf) else None

    def decode(self, payload: Any) -> Any:
        """A payload (any bytes-like) as a protobuf message, or a dict for the
        other kinds; PayloadError when it does not decode."""
        _bytes_like("decode", payload)
        try:
            return self.payload.decode(payload)
        except PayloadError as e:
            raise PayloadError(self.stream_id, e.reason) from e.__cause__

    def to_mapping(self, payload: Any) -> dict[str, Any]:
        """A payload as a plain dict: nested messages as dicts, repeated fields
        as lists, enums by name, unset optional fields as None."""
        return self.payload.to_mapping(self.decode(payload))

    # ------------------------------------------------------------ batches

    def _select(self, columns: _creader.FrameColumns) -> _Selection:
        ids = np.frombuffer(columns.stream_id, np.uint32)
        offsets = np.frombuffer(columns.offsets, np.uint64).astype(np.int64)
        selected = ids == self.stream_id
        rows = np.flatnonzero(selected).astype(np.int64)
        starts = offsets[rows]
        payload = np.frombuffer(columns.payload, np.uint8)
        return _Selection(rows, starts, offsets[rows + 1] - starts, payload, selected, np.diff(offsets))

    def to_numpy(self, columns: _creader.FrameColumns) -> StructRows:
        """For a struct stream: its frames of `columns` as a structured array."""
        _frame_columns("to_numpy", columns)
        if not isinstance(self.payload, _Struct):
            raise TypeError(f"stream {self.stream_id} is {self.kind}, not struct: use to_arrow")
        sel = self._select(columns)
        records, fits, bad = self.payload.records(sel)
        return StructRows(records, sel.rows[fits], bad, sel.rows[~fits])

    def to_arrow(self, columns: _creader.FrameColumns, rx_ns: Any = None) -> Decoded:
        """This stream's frames of `columns` as a table: stream_id (uint32), seq
        (uint32), ts_ns (timestamp[ns, UTC]), rx_ns (the same, null where unknown;
        only when `rx_ns` is given: the receive times of the first len(rx_ns)
        frames of the batch, int64 nanoseconds), a column per payload field,
        then `bad` (the reason, null where it decoded) and `bad_payload` (its
        bytes). TypeError for columns that are not a FrameColumns or rx_ns that
        is not int64; ValueError for more rx_ns than frames."""
        _frame_columns("to_arrow", columns)
        pa = _pa()
        sel = self._select(columns)
        n = len(sel.rows)
        payload = self.payload
        bad_at: list[int] = []
        reasons: list[str] = []
        whole_rows = False  # the fields have a row per frame already, null where bad
        if isinstance(payload, _Struct):
            records, fits, _ = payload.records(sel)
            fields = [_numpy_column(pa, records[name]) for name in payload.fields]
            names = list(payload.fields)
            bad_at = np.flatnonzero(~fits).tolist()
            reasons = [payload._size_reason(int(sel.lengths[i])) for i in bad_at]
        elif isinstance(payload, _Protobuf):
            fast = payload.arrow_columns(columns, self.stream_id)
            if fast is not None:
                fields, names, bad_at, reasons = fast
                whole_rows = True
            else:
                fields, names, bad_at, reasons = self._upb_columns(sel)
        else:
            fields, names, bad_at, reasons = self._python_columns(pa, sel)
        bad = Counter(reasons)
        good = np.ones(n, np.bool_)
        good[bad_at] = False
        if bad_at and not whole_rows:
            # Rows that decoded take their values in order; the rest take nulls.
            fields = [f.take(pa.array(np.cumsum(good) - 1, mask=~good)) for f in fields]
        table = _common_columns(pa, columns, sel, rx_ns)
        for name, array in zip(names, fields):
            table[_column_name(name)] = array
        if bad_at:
            raw = [sel.payload[sel.starts[i] : sel.starts[i] + sel.lengths[i]].tobytes() for i in bad_at]
            pick = pa.array(np.cumsum(~good) - 1, mask=good)
            table["bad"] = pa.array(reasons, pa.string()).take(pick)
            table["bad_payload"] = pa.array(raw, pa.binary()).take(pick)
        else:
            table["bad"] = pa.nulls(n, pa.string())
            table["bad_payload"] = pa.nulls(n, pa.binary())
        return Decoded(pa.table(table), bad)

    def _upb_columns(self, sel: _Selection) -> tuple[list[Any], list[str], list[int], list[str]]:
        """A protobuf stream's columns through upb: a message object per
        payload, then a column per field; the rows that decoded only."""
        assert isinstance(self.payload, _Protobuf)
        pa = _pa()
        msgs, bad_at, reasons = self.payload.parse_many(sel)
        plan = self.payload.columns()
        names = [f.name for f in plan.fields]
        try:
            return plan.arrays(msgs), names, bad_at, reasons
        except (pa.ArrowInvalid, pa.ArrowTypeError):
            pass
        # A proto2 string that is not UTF-8: upb keeps its bytes, which no
        # string column holds. Such messages are bad rows, as the columnar
        # decoder makes them.
        skipped = set(bad_at)
        at = [i for i in range(len(sel.rows)) if i not in skipped]
        kept = []
        for i, msg in zip(at, msgs):
            try:
                plan.arrays([msg])
                kept.append(msg)
            except (pa.ArrowInvalid, pa.ArrowTypeError):
                bad_at.append(i)
                reasons.append(_OUTCOME_REASONS[2])
        order = sorted(range(len(bad_at)), key=bad_at.__getitem__)
        return plan.arrays(kept), names, [bad_at[k] for k in order], [reasons[k] for k in order]

    def _python_columns(self, pa: Any, sel: _Selection) -> tuple[list[Any], list[str], list[int], list[str]]:
        assert isinstance(self.payload, _Python)
        good: list[dict[str, Any]] = []
        bad_at: list[int] = []
        reasons: list[str] = []
        with _decoder_output():
            for i, p in enumerate(sel.payloads()):
                try:
                    good.append(self.payload.decode_quietly(p))
                except PayloadError as e:
                    bad_at.append(i)
                    reasons.append(e.reason)
        if not good:
            return [], [], bad_at, reasons
        try:
            array = pa.array(good)
        except (pa.ArrowException, TypeError, ValueError, OverflowError):
            # Rows whose values do not fit the types the others agree on.
            array, good_rows = _typed_by_first(pa, good)
            good_pos = [i for i in range(len(sel.rows)) if i not in set(bad_at)]
            for j, ok in enumerate(good_rows):
                if not ok:
                    bad_at.append(good_pos[j])
                    reasons.append("decoder returned values that do not fit the columns")
            order = sorted(range(len(bad_at)), key=bad_at.__getitem__)
            bad_at = [bad_at[k] for k in order]
            reasons = [reasons[k] for k in order]
        if not pa.types.is_struct(array.type):
            return [], [], bad_at, reasons
        return array.flatten(), [f.name for f in array.type], bad_at, reasons

    def arrow_schema(self, *, rx_ns: bool = False) -> Any:
        """The schema to_arrow's tables have (a Python decoder's columns are
        only known from what it returns: its schema holds the common columns)."""
        pa = _pa()
        common = [pa.field("stream_id", pa.uint32()), pa.field("seq", pa.uint32()),
                  pa.field("ts_ns", pa.timestamp("ns", tz="UTC"))]
        if rx_ns:
            common.append(pa.field("rx_ns", pa.timestamp("ns", tz="UTC")))
        payload = self.payload
        fields: list[Any] = []
        if isinstance(payload, _Protobuf):
            fields = [pa.field(_column_name(f.name), f.type) for f in payload.columns().fields]
        elif isinstance(payload, _Struct):
            empty = np.zeros(0, payload.dtype)
            fields = [pa.field(_column_name(n), _numpy_column(pa, empty[n]).type) for n in payload.fields]
        tail = [pa.field("bad", pa.string()), pa.field("bad_payload", pa.binary())]
        return pa.schema(common + fields + tail)

    # ------------------------------------------------------------ MCAP

    def mcap_schema(self) -> McapSchema:
        """The schema record for this stream's MCAP channel."""
        payload = self.payload
        if isinstance(payload, _Protobuf):
            return McapSchema(payload.type_name, "protobuf", payload.descriptor_set(), "protobuf")
        properties: dict[str, Any] = {}
        required: list[str] = []
        if isinstance(payload, _Struct):
            properties = dict(zip(payload.fields, payload.json_types))
            required = list(payload.fields)
        schema = {"$schema": "https://json-schema.org/draft/2020-12/schema", "title": self.name,
                  "type": "object", "properties": properties}
        if required:
            schema["required"] = required
        return McapSchema(self.name, "jsonschema", json.dumps(schema).encode(), "json")

    def mcap_message(self, payload: Any) -> bytes:
        """A payload as this stream's MCAP messages carry it: protobuf as it
        is (after checking it parses), the other kinds as JSON (bytes in base64);
        PayloadError when it does not decode."""
        value = self.decode(payload)
        if isinstance(self.payload, _Protobuf):
            return bytes(payload)
        return json.dumps(value, default=_json_default, separators=(",", ":")).encode()


def _json_default(value: object) -> object:
    if isinstance(value, bytes | bytearray | memoryview):
        return base64.b64encode(value).decode()
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"{type(value).__name__} is not JSON")


def _typed_by_first(pa: Any, rows: list[dict[str, Any]]) -> tuple[Any, list[bool]]:
    """The rows that fit the types of the first row Arrow can hold, widened
    by each later row that agrees with them (a value null in the first row
    takes its type from a later one)."""
    type_: Any = None
    for row in rows:
        try:
            row_type = pa.array([row]).type
        except (pa.ArrowException, TypeError, ValueError, OverflowError):
            continue
        try:
            type_ = row_type if type_ is None else pa.struct(list(pa.unify_schemas(
                [pa.schema(list(type_)), pa.schema(list(row_type))], promote_options="permissive"
            )))
        except (pa.ArrowException, TypeError, ValueError):
            pass
    ok: list[bool] = []
    kept: list[dict[str, Any]] = []
    for row in rows:
        try:
            pa.array([row], type_)
        except (pa.ArrowException, TypeError, ValueError, OverflowError):
            ok.append(False)
            continue
        ok.append(True)
        kept.append(row)
    return pa.array(kept, type_ if type_ is not None else pa.struct([])), ok


def _numpy_column(pa: Any, values: npt.NDArray[Any]) -> Any:
    if values.dtype.kind == "S":
        return pa.array(values.tolist(), pa.binary())
    return pa.array(values.astype(values.dtype.newbyteorder("=")))


def _column_name(name: str) -> str:
    return f"{name}_" if name in COMMON_COLUMNS else name


def _common_columns(pa: Any, columns: _creader.FrameColumns, sel: _Selection, rx_ns: Any) -> dict[str, Any]:
    utc = pa.timestamp("ns", tz="UTC")
    rows = sel.rows
    out = {
        "stream_id": pa.array(np.frombuffer(columns.stream_id, np.uint32)[rows]),
        "seq": pa.array(np.frombuffer(columns.seq, np.uint32)[rows]),
        "ts_ns": pa.array(np.frombuffer(columns.ts_ns, np.int64)[rows]).view(utc),
    }
    if rx_ns is not None:
        times = _rx_times(rx_ns, len(sel.all_lengths))
        known = rows < len(times)
        values = np.zeros(len(rows), np.int64)
        values[known] = times[rows[known]]
        out["rx_ns"] = pa.array(values, mask=~known).view(utc)
    return out


def _rx_times(rx_ns: Any, frames: int) -> npt.NDArray[np.int64]:
    """rx_ns as int64 nanoseconds, no more of them than the batch has frames."""
    try:
        times = np.asarray(rx_ns)
    except Exception:
        times = None
    if times is None or times.ndim != 1 or times.dtype.kind not in "iu" or times.dtype.itemsize != 8:
        raise TypeError(f"to_arrow(): rx_ns takes int64 nanoseconds, one per frame of the batch, "
                        f"{arguments.got(rx_ns)}")
    if len(times) > frames:
        raise ValueError(f"to_arrow(): rx_ns has {len(times)} times for a batch of {_count(frames, 'frame')}")
    return times.astype(np.int64, copy=False)


def _frame_columns(call: str, columns: Any) -> _creader.FrameColumns:
    if not isinstance(columns, _creader.FrameColumns):
        raise TypeError(f"{call}(): columns takes a FrameColumns, {arguments.got(columns)}")
    return columns


def _bytes_like(call: str, payload: Any) -> None:
    try:
        memoryview(payload)
    except TypeError:
        raise TypeError(f"{call}(): payload takes bytes-like, {arguments.got(payload)}") from None


def _stream_id_argument(call: str, stream_id: Any) -> int:
    return arguments.int_in_range(call, "stream_id", stream_id, 0, MAX_STREAM_ID)


def flatten(table: Any, *, text: bool = False) -> Any:
    """Nested struct columns as top-level columns with dotted names
    (`accel.x`), for CSV and table display. With text=True, list, map and binary
    columns become text too (JSON; bytes as hex), which CSV can hold."""
    pa = _pa()
    if not isinstance(table, pa.Table):
        raise TypeError(f"flatten(): table takes a pyarrow.Table, {arguments.got(table)}")
    while any(pa.types.is_struct(f.type) for f in table.schema):
        table = table.flatten()
    table = table.rename_columns(_distinct(table.column_names))
    if not text:
        return table
    for i, field in enumerate(table.schema):
        t = field.type
        if pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_map(t) or pa.types.is_struct(t):
            values = [None if v is None else json.dumps(v, default=_hex_default) for v in table.column(i).to_pylist()]
            table = table.set_column(i, field.name, pa.array(values, pa.string()))
        elif pa.types.is_binary(t):
            values = [None if v is None else v.hex() for v in table.column(i).to_pylist()]
            table = table.set_column(i, field.name, pa.array(values, pa.string()))
    return table


def _distinct(names: list[str]) -> list[str]:
    """Column names made distinct: a field "a.b" and a field b of a struct a
    both flatten to "a.b"; the later one becomes "a.b_2" (then _3, ...)."""
    taken = set(names)
    seen: set[str] = set()
    out = []
    for name in names:
        if name in seen:
            k = 2
            while f"{name}_{k}" in taken:
                k += 1
            name = f"{name}_{k}"
            taken.add(name)
        seen.add(name)
        out.append(name)
    return out


def _hex_default(value: object) -> object:
    if isinstance(value, bytes):
        return value.hex()
    raise TypeError(type(value).__name__)


# ---------------------------------------------------------------- the map


class SchemaMap(Mapping[int, Stream]):
    """The streams a map names, by stream id."""

    def __init__(self, streams: Mapping[int, Stream], source: str):
        self._streams = dict(streams)
        self.source = source
        self._parsers: dict[int, Callable[[Any], Any]] = {
            sid: s.payload.parse if isinstance(s.payload, _Protobuf) else s.decode for sid, s in self._streams.items()
        }

    def __getitem__(self, stream_id: int) -> Stream:
        return self._streams[stream_id]

    def __iter__(self) -> Iterator[int]:
        return iter(self._streams)

    def __len__(self) -> int:
        return len(self._streams)

    def __repr__(self) -> str:
        return f"<SchemaMap {self.source}: {', '.join(f'{s.stream_id}={s.name}' for s in self.values())}>"

    def _stream(self, stream_id: int, call: str = "decode") -> Stream:
        stream_id = _stream_id_argument(call, stream_id)
        stream = self._streams.get(stream_id)
        if stream is None:
            raise PayloadError(stream_id, "no schema for this stream")
        return stream

    def decode(self, frame: Any, stream_id: int | None = None) -> Any:
        """A Frame's payload, or bytes of stream `stream_id`, decoded: a protobuf
        message or a dict. PayloadError when it does not decode or the stream
        has no schema."""
        # A protobuf payload goes straight to its parser: per frame, this call
        # costs little more than the parse. Any failure takes the way that
        # names the reason.
        try:
            if stream_id is None:
                return self._parsers[frame.stream_id](bytes(frame))
            if type(stream_id) is int:  # 3.0 would find stream 3 in the dict
                return self._parsers[stream_id](frame)
        except PayloadError:
            raise
        except Exception:
            pass
        if stream_id is None:
            if not hasattr(frame, "stream_id"):
                raise TypeError(f"decode(): a bare payload needs its stream_id, {arguments.got(frame)}")
            stream_id, frame = frame.stream_id, frame.payload
        return self._stream(stream_id).decode(frame)

    def to_mapping(self, frame: Any, stream_id: int | None = None) -> dict[str, Any]:
        """As decode, as a plain dict."""
        if stream_id is None:
            if not hasattr(frame, "stream_id"):
                raise TypeError(f"to_mapping(): a bare payload needs its stream_id, {arguments.got(frame)}")
            return self._stream(frame.stream_id, "to_mapping").to_mapping(frame.payload)
        return self._stream(stream_id, "to_mapping").to_mapping(frame)

    def to_arrow(self, columns: _creader.FrameColumns, stream_id: int, rx_ns: Any = None) -> Decoded:
        """Stream `stream_id`'s frames of `columns` as a table (Stream.to_arrow)."""
        _frame_columns("to_arrow", columns)
        return self._stream(stream_id, "to_arrow").to_arrow(columns, rx_ns)

    def decode_columns(self, columns: _creader.FrameColumns, rx_ns: Any = None) -> dict[int, Decoded]:
        """Every mapped stream present in `columns`, each as its own table."""
        _frame_columns("decode_columns", columns)
        present = set(np.unique(np.frombuffer(columns.stream_id, np.uint32)).tolist())
        return {sid: s.to_arrow(columns, rx_ns) for sid, s in self._streams.items() if sid in present}

    def absent(self, seen: Iterable[int]) -> list[int]:
        """The stream ids the map names that are not among `seen`."""
        try:
            have = set(seen)
        except TypeError:
            raise TypeError(f"absent(): seen takes an iterable of stream ids, {arguments.got(seen)}") from None
        return sorted(sid for sid in self._streams if sid not in have)


def _where(source: str, key: str) -> str:
    return f"{source}: {key}"


def _paths(value: Any, base: pathlib.Path, key: str, source: str) -> list[pathlib.Path]:
    items = [value] if isinstance(value, str) else value
    if not isinstance(items, list) or not all(isinstance(v, str) for v in items):
        raise SchemaError(f"{source}: {key} must be a path or a list of paths")
    return [base / v for v in items]


class _Protobufs:
    """The message types a map can name: its descriptor sets and compiled .protos."""

    def __init__(self, source: str):
        self.source = source
        self.files: dict[str, Any] = {}
        self.origin: list[str] = []
        self._pool: Any = None
        self._wrappers: dict[str, Any] = {}

    def add_descriptor_set(self, path: pathlib.Path) -> None:
        descriptor_pb2 = _pb("descriptor_pb2")
        _regular_file(path, "descriptor set ", self.source)
        try:
            data = path.read_bytes()
        except OSError as e:
            raise SchemaError(f"{self.source}: descriptor set {path}: {e.strerror or e}") from None
        try:
            fds = descriptor_pb2.FileDescriptorSet.FromString(data)
        except Exception:
            fds = None
        if fds is None or not fds.file or not all(f.name for f in fds.file):
            raise SchemaError(f"{self.source}: {path} is not a FileDescriptorSet")
        self._add(fds, str(path))

    def add_protos(self, protos: list[pathlib.Path], include: list[pathlib.Path]) -> None:
        if importlib.util.find_spec("grpc_tools") is None:
            raise SchemaError(f"{self.source}: compiling .proto files needs grpcio-tools: {_INSTALL_HINT}")
        for p in protos:
            _regular_file(p, "proto ", self.source)
        dirs = [d.resolve() for d in include] or list(dict.fromkeys(p.resolve().parent for p in protos))
        for d in dirs:
            if os.pathsep in str(d):
                # protoc splits -I at it: the directory would be two that do not exist.
                raise SchemaError(f"{self.source}: {d}: protoc cannot take a directory whose path holds {os.pathsep!r}")
        well_known = pathlib.Path(str(resources.files("grpc_tools") / "_proto"))
        with tempfile.TemporaryDirectory(prefix="creader-schema-") as tmp:
            out = pathlib.Path(tmp) / "set.binpb"
            args = [sys.executable, "-m", "grpc_tools.protoc", *(f"-I{d}" for d in dirs), f"-I{well_known}",
                    "--include_imports", f"--descriptor_set_out={out}", *(str(p.resolve()) for p in protos)]
            try:
                done = subprocess.run(args, capture_output=True, text=True, timeout=_PROTOC_TIMEOUT_S,
                                      stdin=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                raise SchemaError(f"{self.source}: protoc took over {_PROTOC_TIMEOUT_S} s") from None
            if done.returncode != 0:
                lines = [ln for ln in done.stderr.splitlines() if ln.strip()]
                raise SchemaError(f"{self.source}: {lines[0] if lines else f'protoc failed ({done.returncode})'}")
            fds = _pb("descriptor_pb2").FileDescriptorSet.FromString(out.read_bytes())
        self._add(fds, ", ".join(str(p) for p in protos))

    def _add(self, fds: Any, origin: str) -> None:
        for f in fds.file:
            self.files.setdefault(f.name, f)
        self.origin.append(origin)

    def pool(self) -> Any:
        if self._pool is None:
            pool = _pb("descriptor_pool").DescriptorPool()
            added: set[str] = set()

            def add(name: str, chain: tuple[str, ...]) -> None:
                if name in added:
                    return
                proto = self.files.get(name) or self._well_known(name)
                if proto is None:
                    raise SchemaError(f"{self.source}: {chain[-1]} imports {name}, which no descriptor set holds")
                if name in chain:
                    raise SchemaError(f"{self.source}: {name} imports itself")
                for dep in proto.dependency:
                    add(dep, (*chain, name))
                try:
                    pool.Add(proto)
                except Exception as e:
                    raise SchemaError(f"{self.source}: {name}: {_one_line(e)}") from None
                added.add(name)

            for name in list(self.files):
                add(name, ())
            self._pool = pool
        return self._pool

    def _well_known(self, name: str) -> Any:
        """protobuf's own types (google/protobuf/*.proto), which a descriptor set
        written without --include_imports leaves out: the library has them."""
        if not name.startswith("google/protobuf/"):
            return None
        try:
            found = _pb("descriptor_pool").Default().FindFileByName(name)
        except KeyError:
            try:
                importlib.import_module(name.removesuffix(".proto").replace("/", ".") + "_pb2")
                found = _pb("descriptor_pool").Default().FindFileByName(name)
            except (ImportError, KeyError):
                return None
        proto = _pb("descriptor_pb2").FileDescriptorProto()
        found.CopyToProto(proto)
        self.files[name] = proto
        return proto

    def message(self, name: str, where: str) -> _Protobuf:
        if not self.files:
            raise SchemaError(f"{where}: protobuf {name!r} needs a descriptor_set or proto")
        pool = self.pool()
        try:
            descriptor = pool.FindMessageTypeByName(name)
        except KeyError:
            files = [pool.FindFileByName(f) for f in self.files]
            known = sorted(m.full_name for f in files for m in f.message_types_by_name.values())
            listed = ", ".join(known[:8]) + (", ..." if len(known) > 8 else "")
            raise SchemaError(f"{where}: no message {name!r} in {'; '.join(self.origin)} (it has {listed})") from None
        factory = _pb("message_factory")
        return _Protobuf(factory.GetMessageClass(descriptor), pool, self.files, self._wrapper(descriptor))

    def _wrapper(self, descriptor: Any) -> Any:
        """A message whose field 1 repeats `descriptor`: a batch of payloads
        parses as one of these in a single call."""
        full = descriptor.full_name
        if full not in self._wrappers:
            descriptor_pb2 = _pb("descriptor_pb2")
            name = "Batch_" + full.replace(".", "_")
            proto = descriptor_pb2.FileDescriptorProto(
                name=f"creader_batch/{full}.proto", package="creader_batch",
                dependency=[descriptor.file.name], syntax="proto3",
            )
            message = proto.message_type.add(name=name)
            message.field.add(name="items", number=1, label=3, type=_MESSAGE, type_name=f".{full}")
            self.pool().Add(proto)
            found = self.pool().FindMessageTypeByName(f"creader_batch.{name}")
            self._wrappers[full] = _pb("message_factory").GetMessageClass(found)
        return self._wrappers[full]


_STREAM_KEYS = {"name", "protobuf", "struct", "fields", "python"}
_TOP_KEYS = {"descriptor_set", "proto", "proto_path", "streams"}


def _stream_id(key: str, where: str) -> int:
    if not (key.isascii() and key.isdigit()) or int(key) > MAX_STREAM_ID:
        raise SchemaError(f"{where}: a stream id is an integer from 0 to {MAX_STREAM_ID}")
    return int(key)


def _text_argument(call: str, name: str, value: Any) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{call}(): {name} takes a str, {arguments.got(value)}")
    return value


def _path_argument(call: str, name: str, value: Any) -> pathlib.Path:
    if not isinstance(value, str | os.PathLike):
        raise TypeError(f"{call}(): {name} takes a path (str or os.PathLike), {arguments.got(value)}")
    return pathlib.Path(value)


def _python_decoder(target: str, base: pathlib.Path, where: str) -> _Python:
    module_name, sep, function_name = target.rpartition(":")
    if not sep or not module_name or not function_name.isidentifier():
        raise SchemaError(f"{where}: python decoder {target!r} is not module:function")
    try:
        if module_name.endswith(".py"):
            path = base / module_name
            _regular_file(path, "python decoder file ", where)
            loader = importlib.util.spec_from_file_location(f"creader_schema_{path.stem}", path)
            if loader is None or loader.loader is None:
                raise SchemaError(f"{where}: python decoder file {path} cannot be imported")
            module = importlib.util.module_from_spec(loader)
            with _decoder_output():
                loader.loader.exec_module(module)
        else:
            with _decoder_output():
                module = importlib.import_module(module_name)
    except (SchemaError, KeyboardInterrupt):
        raise
    except BaseException as e:  # SystemExit too: a module that exits is a bad decoder, not the tool's end
        raise SchemaError(f"{where}: importing {module_name}: {type(e).__name__}: {_one_line(e)}") from None
    function = getattr(module, function_name, None)
    if not callable(function):
        raise SchemaError(f"{where}: {module_name} has no function {function_name!r}")
    return _Python(function, target)


def _struct_payload(fmt: Any, fields: Any, where: str) -> _Struct:
    if not isinstance(fmt, str):
        raise SchemaError(f"{where}: struct must be a struct format string")
    if not isinstance(fields, list) or not all(isinstance(f, str) and f.isidentifier() for f in fields):
        raise SchemaError(f"{where}: fields must be a list of field names (identifiers)")
    if len(set(fields)) != len(fields):
        raise SchemaError(f"{where}: fields names a field twice")
    return _Struct(fmt, fields, where)


def load(path: str | os.PathLike[str] | None = None) -> SchemaMap:
    """A schema map from its TOML file (None: the shipped example,
    data/schemas/telemetry.toml). SchemaError for anything wrong in it."""
    if path is None:
        path = pathlib.Path(str(resources.files("creader") / "data" / "schemas" / EXAMPLE_MAP))
    path = _path_argument("load", "path", path)
    source = str(path)
    try:
        mode = path.stat().st_mode
    except OSError as e:
        raise SchemaError(f"{source}: {e.strerror or _one_line(e)}") from None
    if not stat.S_ISREG(mode):
        raise SchemaError(f"{source}: not a regular file")
    try:
        with path.open("rb") as f:
            doc = tomllib.load(f)
    except OSError as e:
        raise SchemaError(f"{source}: {e.strerror or _one_line(e)}") from None
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as e:
        raise SchemaError(f"{source}: not TOML: {_one_line(e)}") from None
    base = path.parent
    unknown = sorted(set(doc) - _TOP_KEYS)
    if unknown:
        raise SchemaError(f"{source}: unknown key {unknown[0]!r} (expected {', '.join(sorted(_TOP_KEYS))})")
    protobufs = _Protobufs(source)
    for p in _paths(doc.get("descriptor_set", []), base, "descriptor_set", source):
        protobufs.add_descriptor_set(p)
    protos = _paths(doc.get("proto", []), base, "proto", source)
    if protos:
        protobufs.add_protos(protos, _paths(doc.get("proto_path", []), base, "proto_path", source))
    table = doc.get("streams")
    if not isinstance(table, dict) or not table:
        raise SchemaError(f"{source}: no [streams.ID] tables")
    streams: dict[int, Stream] = {}
    for key, entry in table.items():
        sid = _stream_id(key, f"{source}: streams.{key}")
        where = f"{source}: streams.{key}"
        if sid in streams:
            raise SchemaError(f"{where}: names stream {sid} a second time")
        if not isinstance(entry, dict):
            raise SchemaError(f"{where}: must be a table")
        extra = sorted(set(entry) - _STREAM_KEYS)
        if extra:
            raise SchemaError(f"{where}: unknown key {extra[0]!r} (expected {', '.join(sorted(_STREAM_KEYS))})")
        kinds = [k for k in ("protobuf", "struct", "python") if k in entry]
        if len(kinds) != 1:
            raise SchemaError(f"{where}: needs exactly one of protobuf, struct or python")
        name = entry.get("name", f"stream/{sid}")
        if not isinstance(name, str) or not name:
            raise SchemaError(f"{where}: name must be a non-empty string")
        if "fields" in entry and kinds[0] != "struct":
            raise SchemaError(f"{where}: fields belongs to a struct layout")
        payload: _Payload
        if kinds[0] == "protobuf":
            if not isinstance(entry["protobuf"], str):
                raise SchemaError(f"{where}: protobuf must be a message's full name")
            payload = protobufs.message(entry["protobuf"], where)
        elif kinds[0] == "struct":
            payload = _struct_payload(entry["struct"], entry.get("fields"), where)
        else:
            if not isinstance(entry["python"], str):
                raise SchemaError(f"{where}: python must be 'module:function'")
            payload = _python_decoder(entry["python"], base, where)
        streams[sid] = Stream(sid, name, payload)
    return SchemaMap(streams, source)


def quick(text: str, base: str | os.PathLike[str] = ".") -> SchemaMap:
    """A map of one stream without a file: "ID=FILE.proto:MESSAGE",
    "ID=DESCRIPTOR_SET:MESSAGE", "ID=struct:FORMAT:FIELD,FIELD,..." or
    "ID=python:MODULE:FUNCTION" (paths relative to `base`)."""
    source = _text_argument("quick", "text", text)
    root = _path_argument("quick", "base", base)
    key, sep, payload_type = text.partition("=")
    if not sep:
        raise SchemaError(f"{source}: a quick schema is ID=TYPE")
    sid = _stream_id(key.strip(), f"{source}: {key.strip()!r} before '='")
    where = source
    kind, _, rest = payload_type.partition(":")
    payload: _Payload
    if kind == "struct":
        fmt, sep, names = rest.rpartition(":")
        if not sep:
            raise SchemaError(f"{source}: struct needs struct:FORMAT:FIELD,FIELD,...")
        payload = _struct_payload(fmt, [n.strip() for n in names.split(",")], where)
    elif kind == "python":
        payload = _python_decoder(rest, root, where)
    else:
        file, sep, message = payload_type.rpartition(":")
        if not sep or not file:
            raise SchemaError(f"{source}: expected ID=FILE.proto:MESSAGE or ID=DESCRIPTOR_SET:MESSAGE")
        protobufs = _Protobufs(source)
        if file.endswith(".proto"):
            protobufs.add_protos([root / file], [])
        else:
            protobufs.add_descriptor_set(root / file)
        payload = protobufs.message(message, where)
    return SchemaMap({sid: Stream(sid, f"stream/{sid}", payload)}, source)


def from_argument(text: str) -> SchemaMap:
    """What a --schema argument names: a map file, or a quick form (ID=...):
    text with '=' before any '/' that names no file and is not a .toml."""
    _text_argument("from_argument", "text", text)
    if re.match(r"^[^=/]*=", text) and not text.endswith(".toml") and not os.path.exists(text):
        return quick(text)
    return load(text)
