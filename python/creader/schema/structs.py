"""The struct payload type: a C struct layout (a `struct` format and a name per
item), cut from a batch by NumPy with no Python per frame."""

from __future__ import annotations

import re
import struct
import sys
from collections import Counter
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

from creader.schema.errors import PayloadError, SchemaError, _count, _one_line
from creader.schema.payload import Kind, _Payload, _Selection

# The largest payload a frame carries: a struct record larger than this can
# never arrive, and its layout is refused when the map loads.
MAX_PAYLOAD = 4_177_848


class StructRows(NamedTuple):
    """A struct stream's rows of a batch as a NumPy structured array."""

    array: npt.NDArray[Any]  # one record per payload that decoded
    rows: npt.NDArray[np.int64]  # their row numbers in the batch
    bad: Counter[str]
    bad_rows: npt.NDArray[np.int64]  # the row numbers of the rest, kept as bytes in the batch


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


def _struct_payload(fmt: Any, fields: Any, where: str) -> _Struct:
    if not isinstance(fmt, str):
        raise SchemaError(f"{where}: struct must be a struct format string")
    if not isinstance(fields, list) or not all(isinstance(f, str) and f.isidentifier() for f in fields):
        raise SchemaError(f"{where}: fields must be a list of field names (identifiers)")
    if len(set(fields)) != len(fields):
        raise SchemaError(f"{where}: fields names a field twice")
    return _Struct(fmt, fields, where)
