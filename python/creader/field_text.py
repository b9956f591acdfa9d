"""Decoded payload fields as text, a batch at a time, for the tools: compact
`name=value` pairs for a table (nested names dotted, nulls left out, long
values cut) and a JSON object per frame for JSON rows.

The text is built column by column with Arrow compute from the tables
`SchemaMap.to_arrow` makes, so a frame costs no Python of its own beyond
taking its string.

    fields = BatchFields(schemas, columns, as_json=False)
    fields.text[i]      # row i: "accel.x=0.12 accel.y=-9.8 ..." (None: no schema, or it did not decode)
    fields.bad[i]       # the reason row i's payload did not decode, else None
    tally = Tally(schemas)
    tally.add(fields)   # per stream: payloads decoded, and those that did not by reason
    tally.lines(seen)   # as a table, and the map's streams not `seen`

In JSON, bytes are hex or base64, enums their names, 64-bit integers plain
numbers, floats as short as round-trips them, and NaN and the infinities the
strings "NaN", "Infinity" and "-Infinity" (as protobuf's JSON mapping writes them).
"""

from __future__ import annotations

import base64
import dataclasses
import importlib
import json
from collections import Counter
from collections.abc import Callable, Collection
from typing import Any

import numpy as np

import _creader

from creader import schema

VALUE_CHARS = 24  # a value longer than this is cut, with an ellipsis
NULL = "null"


def _pa() -> Any:
    return importlib.import_module("pyarrow")


def _pc() -> Any:
    return importlib.import_module("pyarrow.compute")


def _field_columns(table: Any) -> list[str]:
    return [name for name in table.column_names if name not in schema.COMMON_COLUMNS]


def _own_name(column: str) -> str:
    """A field's name in its payload: a table writes `seq` as `seq_`, beside
    its own `seq` column; the fields shown have no such neighbour."""
    stem = column[:-1]
    return stem if column.endswith("_") and stem in schema.COMMON_COLUMNS else column


def _strings(values: list[str], pa: Any) -> Any:
    return pa.array(values, pa.string())


def _python_json(array: Any, binary: str) -> list[str]:
    """The slow way, one value at a time, for what Arrow cannot cast to text."""

    def default(value: object) -> object:
        if isinstance(value, bytes | bytearray | memoryview):
            return _binary_text(bytes(value), binary)
        return str(value)

    return [NULL if v is None else json.dumps(v, default=default) for v in array.to_pylist()]


def _binary_text(value: bytes, binary: str) -> str:
    return base64.b64encode(value).decode("ascii") if binary == "base64" else value.hex()


def _list_parts(array: Any) -> tuple[Any, Any]:
    """A list (or map) array's offsets from 0 and its values, however sliced."""
    pa, pc = _pa(), _pc()
    t = array.type
    if pa.types.is_map(t):
        # The list kernels take no maps; a map is laid out as a list of its entries.
        entries = pa.struct([pa.field("key", t.key_type, nullable=False), t.item_field.with_name("value")])
        array = array.cast(pa.list_(pa.field("entries", entries, nullable=False)))
    lengths = pc.fill_null(pc.list_value_length(array), 0).to_numpy(zero_copy_only=False)
    offsets = np.zeros(len(lengths) + 1, np.int32)
    np.cumsum(lengths, out=offsets[1:])
    return pa.array(offsets, pa.int32()), pc.list_flatten(array)


def _join_lists(array: Any, items: Any, open_: str, close: str, sep: str) -> Any:
    pa, pc = _pa(), _pc()
    offsets, _ = _list_parts(array)
    joined = pc.binary_join(pa.ListArray.from_arrays(offsets, items), sep)
    return pc.binary_join_element_wise(open_, joined, close, "")


def json_values(array: Any, binary: str = "hex", *, compact: bool = False) -> Any:
    """Each value of `array` (any Arrow type) as JSON text, "null" for nulls."""
    pa, pc = _pa(), _pc()
    if isinstance(array, pa.ChunkedArray):
        array = array.combine_chunks()
    t = array.type
    comma, colon = (",", ":") if compact else (", ", ": ")
    if pa.types.is_dictionary(t):
        array = array.dictionary_decode()
        t = array.type
    if pa.types.is_struct(t):
        if t.num_fields == 0:
            out = pa.array(["{}"] * len(array), pa.string())
        else:
            # One join per object: its keys as constants between the values.
            parts: list[Any] = []
            for i in range(t.num_fields):
                key = ("{" if i == 0 else comma) + json.dumps(t.field(i).name) + colon
                parts += [key, json_values(array.field(i), binary, compact=compact)]
            out = pc.binary_join_element_wise(*parts, "}", "")
    elif pa.types.is_map(t):
        entries = _list_parts(array)[1]
        keys, items = entries.field("key"), entries.field("value")
        key_text = json_values(keys, binary) if pa.types.is_string(keys.type) else pc.binary_join_element_wise(
            '"', json_values(keys, binary).cast(pa.string()), '"', ""
        )
        pairs = pc.binary_join_element_wise(key_text, colon, json_values(items, binary, compact=compact), "")
        out = _join_lists(array, pairs, "{", "}", comma)
    elif pa.types.is_list(t) or pa.types.is_large_list(t) or pa.types.is_fixed_size_list(t):
        out = _join_lists(array, json_values(_list_parts(array)[1], binary, compact=compact), "[", "]", comma)
    elif pa.types.is_boolean(t) or pa.types.is_integer(t):
        out = array.cast(pa.string())
    elif pa.types.is_floating(t):
        if pa.types.is_float16(t):
            array = array.cast(pa.float32())
        out = array.cast(pa.string())
        if not compact:
            # Arrow writes a whole number below 1e10 as bare digits (12.0 is
            # "12"); ".0" keeps it a float for JSON readers. Above, it has an exponent.
            whole = pc.and_(pc.equal(pc.floor(array), array), pc.less(pc.abs(array), 1e10))
            if pc.any(whole).as_py():
                out = pc.if_else(whole, pc.binary_join_element_wise(out, ".0", ""), out)
        finite = pc.is_finite(array)
        if pc.any(pc.invert(finite)).as_py():
            odd = pc.if_else(pc.is_nan(array), '"NaN"',
                             pc.if_else(pc.greater(array, 0), '"Infinity"', '"-Infinity"'))
            out = pc.if_else(finite, out, odd)
    elif pa.types.is_string(t) or pa.types.is_large_string(t):
        array = array.cast(pa.string())
        if pc.any(pc.match_substring_regex(array, r'["\\\x00-\x1f]')).as_py():
            out = _strings(_python_json(array, binary), pa)
        else:
            out = pc.binary_join_element_wise('"', array, '"', "")
    elif pa.types.is_null(t):
        out = pa.array([NULL] * len(array), pa.string())
    else:  # bytes, times, decimals: rare in payloads, and each has its own text
        return _strings(_python_json(array, binary), pa)
    if array.null_count:
        out = pc.if_else(pc.is_null(array), NULL, out)
    return out


def _whole(array: Any) -> Any:
    return array.combine_chunks() if isinstance(array, _pa().ChunkedArray) else array


def null_filled(array: Any) -> Any:
    """JSON text values with "null" where there is none."""
    return _pc().fill_null(array, NULL)


def _display_values(array: Any) -> Any:
    """Each value of a flattened column as the table shows it: text as it is,
    bytes in hex, lists and maps as compact JSON; nulls stay null."""
    pa, pc = _pa(), _pc()
    t = array.type
    if pa.types.is_dictionary(t):
        array = array.dictionary_decode()
        t = array.type
    if pa.types.is_string(t) or pa.types.is_large_string(t):
        array = array.cast(pa.string())
        # A line break or other control character would break the table's row.
        if pc.any(pc.match_substring_regex(array, r"[\x00-\x1f\x7f]")).as_py():
            return pa.array([None if v is None else json.dumps(v, ensure_ascii=False)[1:-1] for v in array.to_pylist()],
                            pa.string())
        return array
    if pa.types.is_floating(t):
        return (array.cast(pa.float32()) if pa.types.is_float16(t) else array).cast(pa.string())
    if pa.types.is_binary(t) or pa.types.is_large_binary(t) or pa.types.is_fixed_size_binary(t):
        return pa.array([None if v is None else v.hex() for v in array.to_pylist()], pa.string())
    text = json_values(array, compact=True)
    return pc.if_else(pc.is_null(array), None, text) if array.null_count else text


def _cut(text: Any, limit: int) -> Any:
    pc = _pc()
    long = pc.greater(pc.utf8_length(text), limit)
    if not pc.any(long).as_py():
        return text
    short = pc.binary_join_element_wise(pc.utf8_slice_codeunits(text, 0, limit - 1), "…", "")
    return pc.if_else(long, short, text)


def table_text(table: Any, limit: int = VALUE_CHARS) -> list[str]:
    """Per row of a to_arrow table: its fields as `name=value` pairs, nested
    names dotted, nulls left out, values longer than `limit` cut."""
    return list(_text_array(table, limit).to_pylist())


def _text_array(table: Any, limit: int = VALUE_CHARS) -> Any:
    pa, pc = _pa(), _pc()
    names = _field_columns(table)
    flat = schema.flatten(table.select(names).rename_columns([_own_name(n) for n in names]))
    if flat.num_columns == 0:
        return pa.array([""] * table.num_rows, pa.string())
    # Each pair with the space before it, "" where its value is null; the
    # first space is then cut off. (Joining with null_handling="skip" loses
    # rows in pyarrow 26.)
    pairs = []
    for name in flat.column_names:
        values = _cut(_display_values(flat.column(name).combine_chunks()), limit)
        pairs.append(pc.fill_null(pc.binary_join_element_wise(f" {name}=", values, ""), ""))
    joined = pc.binary_join_element_wise(*pairs, "") if len(pairs) > 1 else pairs[0]
    return pc.utf8_slice_codeunits(joined, 1)


def table_json(table: Any, binary: str = "hex") -> list[str]:
    """Per row of a to_arrow table: its fields as one JSON object ("null"
    where the payload did not decode)."""
    return list(_json_array(table, binary).to_pylist())


def _json_array(table: Any, binary: str = "hex") -> Any:
    pa, pc = _pa(), _pc()
    names = _field_columns(table)
    fields = pa.StructArray.from_arrays(
        [table.column(n).combine_chunks() for n in names], names=[_own_name(n) for n in names]
    ) if names else pa.array([{}] * table.num_rows, pa.struct([]))
    text = json_values(fields, binary)
    bad = table.column("bad").combine_chunks()
    if bad.null_count != len(bad):
        text = pc.if_else(pc.is_null(bad), text, NULL)
    return text


class BatchFields:
    """The decoded fields of a batch's frames by row: as table text, or as
    JSON with `binary` saying how bytes are written. Rows of streams the map
    does not name (or not `wanted`) have neither fields nor a reason."""

    def __init__(
        self,
        schemas: schema.SchemaMap,
        columns: _creader.FrameColumns,
        *,
        as_json: bool = False,
        binary: str = "hex",
        wanted: Collection[int] = (),
    ):
        pa = _pa()
        n = len(columns)
        self.decoded: Counter[int] = Counter()
        self.undecoded: dict[int, Counter[str]] = {}
        ids = np.frombuffer(columns.stream_id, np.uint32)
        render: Callable[[Any], Any] = (lambda t: _json_array(t, binary)) if as_json else _text_array
        # Each stream's rows of text one after the other, then where each row
        # of the batch finds its own (none: -1).
        texts: list[Any] = []
        reasons: list[Any] = []
        at = np.full(n, -1, np.int64)
        done = 0
        for sid in np.unique(ids).tolist():
            if sid not in schemas or (wanted and sid not in wanted):
                continue
            decoded = schemas.to_arrow(columns, sid)
            rows = np.flatnonzero(ids == sid)
            bad = decoded.table.column("bad").combine_chunks()
            text = _whole(render(decoded.table))
            if decoded.bad:
                text = _pc().if_else(_pc().is_null(bad), text, None)
                self.undecoded[sid] = decoded.bad
            texts.append(text)
            reasons.append(bad)
            at[rows] = np.arange(done, done + len(rows))
            done += len(rows)
            self.decoded[sid] = len(rows) - sum(decoded.bad.values())
        pick = pa.array(at, mask=at < 0)
        self.text_array: Any = pa.concat_arrays(texts or [pa.array([], pa.string())]).take(pick)
        self.bad_array: Any = pa.concat_arrays(reasons or [pa.array([], pa.string())]).take(pick)

    @property
    def text(self) -> list[str | None]:
        return list(self.text_array.to_pylist())

    @property
    def bad(self) -> list[str | None]:
        return list(self.bad_array.to_pylist())


@dataclasses.dataclass
class StreamTally:
    """One stream's payloads decoded, and those that did not by reason."""

    decoded: int = 0
    undecoded: Counter[str] = dataclasses.field(default_factory=Counter)


class Tally:
    """Per stream of a map: payloads decoded, and those that did not by reason."""

    def __init__(self, schemas: schema.SchemaMap):
        self.schemas = schemas
        self.streams: dict[int, StreamTally] = {}

    def stream(self, sid: int) -> StreamTally:
        return self.streams.setdefault(sid, StreamTally())

    def add(self, fields: BatchFields) -> None:
        for sid, n in fields.decoded.items():
            self.stream(sid).decoded += n
        for sid, reasons in fields.undecoded.items():
            self.stream(sid).undecoded.update(reasons)

    def lines(self, seen: Collection[int]) -> list[str]:
        """A table of the streams decoded, and a note naming the map's streams
        that `seen` lacks."""
        lines = [f"{'stream':>10}  {'name':<16}  {'decoded':>9}  {'undecoded':>9}"]
        for sid in sorted(self.streams):
            count = self.streams[sid]
            lead = f"{sid:>10}  {self.schemas[sid].name:<16}  {count.decoded:>9}  {sum(count.undecoded.values()):>9}"
            reasons = count.undecoded.most_common()
            lines.append(lead + (f"  {reasons[0][0]}: {reasons[0][1]}" if reasons else ""))
            lines += [f"{'':>{len(lead)}}  {reason}: {n}" for reason, n in reasons[1:]]
        absent = self.schemas.absent(seen)
        if absent:
            named = ", ".join(f"{sid} ({self.schemas[sid].name})" for sid in absent)
            lines.append(f"not in the capture: {named}")
        return lines

    def fields(self, seen: Collection[int]) -> dict[str, object]:
        """The summary's `schema` object: the map, each stream decoded, the absent ones."""
        return {
            "map": self.schemas.source,
            "streams": [
                {"stream_id": sid, "name": self.schemas[sid].name, "type": self.schemas[sid].type_name,
                 "decoded": count.decoded, "undecoded": dict(count.undecoded.most_common())}
                for sid, count in sorted(self.streams.items())
            ],
            "absent": self.schemas.absent(seen),
        }


def one_payload_text(schemas: schema.SchemaMap, stream_id: int, payload: bytes, limit: int = VALUE_CHARS) -> str:
    """One payload of a mapped stream as table text (what a live view shows
    of a stream's latest frame); its reason in brackets when it does not decode."""
    columns, _ = _creader.deframe_columns(_creader.encode(stream_id, 0, 0, payload))
    decoded = schemas.to_arrow(columns, stream_id)
    if decoded.bad:
        return f"[{next(iter(decoded.bad))}]"
    return table_text(decoded.table, limit)[0]
