"""A stream as MCAP carries it: its schema record, and its payloads as messages."""

from __future__ import annotations

import base64
import json
from typing import Any, NamedTuple

import numpy as np

from creader.schema.payload import _Payload
from creader.schema.protobuf import _Protobuf
from creader.schema.structs import _Struct


class McapSchema(NamedTuple):
    """What an MCAP writer needs for a stream's channel and schema record."""

    name: str  # the schema's name: the message's full name, or the stream's name
    encoding: str  # "protobuf" or "jsonschema"
    data: bytes  # a serialized FileDescriptorSet, or a JSON schema
    message_encoding: str  # "protobuf" (payloads as they are) or "json" (mcap_message's output)


def _schema_record(name: str, payload: _Payload) -> McapSchema:
    """The schema record of a stream named `name` whose payloads are `payload`'s."""
    if isinstance(payload, _Protobuf):
        return McapSchema(payload.type_name, "protobuf", payload.descriptor_set(), "protobuf")
    properties: dict[str, Any] = {}
    required: list[str] = []
    if isinstance(payload, _Struct):
        properties = dict(zip(payload.fields, payload.json_types))
        required = list(payload.fields)
    schema = {"$schema": "https://json-schema.org/draft/2020-12/schema", "title": name,
              "type": "object", "properties": properties}
    if required:
        schema["required"] = required
    return McapSchema(name, "jsonschema", json.dumps(schema).encode(), "json")


def _message_bytes(payload_type: _Payload, value: Any, payload: Any) -> bytes:
    """A payload as an MCAP message carries it, given `value`, what it decoded to."""
    if isinstance(payload_type, _Protobuf):
        return bytes(payload)
    return json.dumps(value, default=_json_default, separators=(",", ":")).encode()


def _json_default(value: object) -> object:
    if isinstance(value, bytes | bytearray | memoryview):
        return base64.b64encode(value).decode()
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"{type(value).__name__} is not JSON")
