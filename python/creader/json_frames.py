"""A batch's frame rows as JSON text, made column by column with Arrow and
NumPy: the rows `capture_json.frame_row` makes one at a time, with the same
members in the same order and the same spacing, and further members given
as columns of JSON text. What `decode --schema --json` prints, where a
frame's Python cost is only taking its string.
"""

from __future__ import annotations

import base64
import importlib
import itertools
import json
from collections.abc import Sequence
from typing import Any

import numpy as np

import _creader

# The two hex digits of each byte value as one little-endian uint16: a
# payload's hex is this table indexed by its bytes.
_HEX_PAIRS = np.frombuffer("".join(f"{i:02x}" for i in range(256)).encode("ascii"), np.uint16)


def _pa() -> Any:
    return importlib.import_module("pyarrow")


def _numbers(values: Any) -> Any:
    pa = _pa()
    return pa.array(values).cast(pa.string())


def hex_payloads(columns: _creader.FrameColumns) -> Any:
    """Every payload of `columns` in hex, as one string array over one buffer."""
    pa = _pa()
    data = np.frombuffer(columns.payload, np.uint8)
    offsets = np.frombuffer(columns.offsets, np.uint64).astype(np.int64)
    text = _HEX_PAIRS[data]
    return pa.LargeStringArray.from_buffers(
        len(columns), pa.py_buffer((offsets * 2).tobytes()), pa.py_buffer(text.tobytes())
    ).cast(pa.string())


def _base64_payloads(columns: _creader.FrameColumns) -> Any:
    pa = _pa()
    data = memoryview(columns.payload)
    offsets = np.frombuffer(columns.offsets, np.uint64).tolist()
    return pa.array(
        [base64.b64encode(data[a:b]).decode("ascii") for a, b in itertools.pairwise(offsets)], pa.string()
    )


def frame_rows(
    columns: _creader.FrameColumns,
    rx_ns: memoryview,
    encoding: str,
    extra: Sequence[tuple[str, Any]] = (),
) -> list[str]:
    """The frame row of every frame of `columns`: `rx_ns` the receive times of
    the first len(rx_ns) frames (null for the rest), `encoding` how the payload
    is written ("hex", "base64" or "none": left out), `extra` further members
    as (key, string array of JSON text)."""
    pa = _pa()
    pc = _pc()
    n = len(columns)
    offsets = np.frombuffer(columns.offsets, np.uint64).astype(np.int64)
    times = np.frombuffer(rx_ns, np.int64)
    rx = np.zeros(n, np.int64)
    rx[: len(times)] = times[:n]
    rx_text = pc.fill_null(pa.array(rx, mask=np.arange(n) >= len(times)).cast(pa.string()), "null")
    parts: list[Any] = [
        '{"type": "frame", "stream_id": ', _numbers(np.frombuffer(columns.stream_id, np.uint32)),
        ', "seq": ', _numbers(np.frombuffer(columns.seq, np.uint32)),
        ', "ts_ns": ', _numbers(np.frombuffer(columns.ts_ns, np.int64)),
        ', "rx_ns": ', rx_text,
        ', "offset": ', _numbers(np.frombuffer(columns.stream_start, np.uint64)),
        ', "len": ', _numbers(np.diff(offsets)),
    ]
    if encoding != "none":
        payloads = hex_payloads(columns) if encoding == "hex" else _base64_payloads(columns)
        parts += [', "payload": "', payloads, '"']
    for key, values in extra:
        parts += [f", {json.dumps(key)}: ", values]
    parts.append("}")
    if n == 0:
        return []
    return list(pc.binary_join_element_wise(*parts, "").to_pylist())


def _pc() -> Any:
    return importlib.import_module("pyarrow.compute")


def quoted(texts: Sequence[str | None]) -> Any:
    """JSON strings of texts that need no escaping (times); null for None."""
    pa, pc = _pa(), _pc()
    return pc.fill_null(pc.binary_join_element_wise('"', pa.array(texts, pa.string()), '"', ""), "null")
