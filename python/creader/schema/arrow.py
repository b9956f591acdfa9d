"""Decoded batches as Arrow tables: the common columns every table starts with,
NumPy columns, and nested columns flattened for CSV and display."""

from __future__ import annotations

import json
from collections import Counter
from typing import Any, NamedTuple

import _creader
import numpy as np
import numpy.typing as npt

from creader import arguments
from creader.schema.errors import _count
from creader.schema.libraries import _pa
from creader.schema.payload import _Selection

COMMON_COLUMNS = ("stream_id", "seq", "ts_ns", "rx_ns", "bad", "bad_payload")


class Decoded(NamedTuple):
    """One stream's rows of a batch as a table, and the payloads that did not decode."""

    table: Any  # pyarrow.Table
    bad: Counter[str]  # reason -> count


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
