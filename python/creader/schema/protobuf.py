"""The protobuf payload type: one message type's payloads parsed by upb, as
plain dicts, and a batch's columns by the columnar decoder or upb."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import Any

import _creader
import numpy as np

from creader.schema.errors import PayloadError
from creader.schema.field_types import _ENUM, _is_map
from creader.schema.libraries import _pa, _pb
from creader.schema.message_columns import _MessageColumns
from creader.schema.native_columns import (
    _OUTCOME_REASONS,
    _PROTOBUF_COLUMNS,
    _node_array,
    _wire_plan,
)
from creader.schema.payload import Kind, _ArrowRows, _Payload, _Selection

_UNPLANNED = object()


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
