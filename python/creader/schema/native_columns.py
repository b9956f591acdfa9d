"""The columnar protobuf decoder in _creader (`_creader._protobuf_columns`):
the plan of a message's fields it takes, and Arrow arrays from the buffers
it fills."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import _creader
import numpy as np
import numpy.typing as npt

from creader.schema.field_types import _ENUM, _GROUP, _MESSAGE, _STRING, _is_map
from creader.schema.libraries import _pb
from creader.schema.message_columns import _FieldColumn

_UTF8_VERIFY = 2  # FeatureSet.utf8_validation
_MAX_PLAN_NESTING = 32  # messages within messages; _creader takes up to 64
_PROTOBUF_COLUMNS: Callable[..., Any] | None = getattr(_creader, "_protobuf_columns", None)
_OUTCOME_REASONS = {1: "protobuf payload did not parse", 2: "protobuf string field is not UTF-8"}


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
