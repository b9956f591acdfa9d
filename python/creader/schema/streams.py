"""One stream of a schema map: its id, name and payload type, and its payloads
decoded one by one or a batch at a time."""

from __future__ import annotations

import dataclasses
from collections import Counter
from typing import Any

import _creader
import numpy as np

from creader.schema.argument_checks import _bytes_like, _frame_columns
from creader.schema.arrow import Decoded, _column_name, _common_columns, _numpy_column
from creader.schema.errors import PayloadError
from creader.schema.libraries import _pa
from creader.schema.mcap import McapSchema, _message_bytes, _schema_record
from creader.schema.native_columns import _OUTCOME_REASONS
from creader.schema.payload import Kind, _Payload, _Selection
from creader.schema.protobuf import _Protobuf
from creader.schema.python_decoders import _decoder_output, _Python, _typed_by_first
from creader.schema.structs import StructRows, _Struct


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
        return _schema_record(self.name, self.payload)

    def mcap_message(self, payload: Any) -> bytes:
        """A payload as this stream's MCAP messages carry it: protobuf as it
        is (after checking it parses), the other kinds as JSON (bytes in base64);
        PayloadError when it does not decode."""
        value = self.decode(payload)
        return _message_bytes(self.payload, value, payload)
