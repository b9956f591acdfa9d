"""The schema map: its TOML file (load), one stream without a file (quick),
either form as a --schema argument names it (from_argument), and the map's
streams by id (SchemaMap)."""

from __future__ import annotations

import os
import pathlib
import re
import stat
import tomllib
from collections.abc import Callable, Iterable, Iterator, Mapping
from importlib import resources
from typing import Any

import _creader
import numpy as np

from creader import arguments
from creader.schema.argument_checks import (
    MAX_STREAM_ID,
    _frame_columns,
    _path_argument,
    _stream_id_argument,
    _text_argument,
)
from creader.schema.arrow import Decoded
from creader.schema.descriptors import _Protobufs
from creader.schema.errors import PayloadError, SchemaError, _one_line
from creader.schema.payload import _Payload
from creader.schema.protobuf import _Protobuf
from creader.schema.python_decoders import _python_decoder
from creader.schema.streams import Stream
from creader.schema.structs import _struct_payload

EXAMPLE_MAP = "telemetry.toml"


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


_STREAM_KEYS = {"name", "protobuf", "struct", "fields", "python"}

_TOP_KEYS = {"descriptor_set", "proto", "proto_path", "streams"}


def _stream_id(key: str, where: str) -> int:
    if not (key.isascii() and key.isdigit()) or int(key) > MAX_STREAM_ID:
        raise SchemaError(f"{where}: a stream id is an integer from 0 to {MAX_STREAM_ID}")
    return int(key)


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
