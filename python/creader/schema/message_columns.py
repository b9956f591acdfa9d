"""Protobuf message objects (upb's) as Arrow columns: a column per field, a
struct column where a message is nested."""

from __future__ import annotations

import itertools
import operator
from collections.abc import Iterable
from typing import Any

from creader.schema.field_types import _ENUM, _GROUP, _MESSAGE, _is_map
from creader.schema.libraries import _need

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
