"""protobuf's field type numbers, and what kind of field a descriptor is."""

from __future__ import annotations

from typing import Any

# protobuf's FieldDescriptor type numbers
_ENUM, _MESSAGE, _GROUP = 14, 11, 10
_STRING = 9


def _is_map(field: Any) -> bool:
    return bool(field.message_type is not None and field.is_repeated and field.message_type.GetOptions().map_entry)
