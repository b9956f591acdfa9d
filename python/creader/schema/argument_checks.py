"""The checks of the public calls' arguments: one TypeError or ValueError
naming the call and the argument."""

from __future__ import annotations

import os
import pathlib
from typing import Any

import _creader

from creader import arguments

MAX_STREAM_ID = 0xFFFFFFFF


def _frame_columns(call: str, columns: Any) -> _creader.FrameColumns:
    if not isinstance(columns, _creader.FrameColumns):
        raise TypeError(f"{call}(): columns takes a FrameColumns, {arguments.got(columns)}")
    return columns


def _bytes_like(call: str, payload: Any) -> None:
    try:
        memoryview(payload)
    except TypeError:
        raise TypeError(f"{call}(): payload takes bytes-like, {arguments.got(payload)}") from None


def _stream_id_argument(call: str, stream_id: Any) -> int:
    return arguments.int_in_range(call, "stream_id", stream_id, 0, MAX_STREAM_ID)


def _text_argument(call: str, name: str, value: Any) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{call}(): {name} takes a str, {arguments.got(value)}")
    return value


def _path_argument(call: str, name: str, value: Any) -> pathlib.Path:
    if not isinstance(value, str | os.PathLike):
        raise TypeError(f"{call}(): {name} takes a path (str or os.PathLike), {arguments.got(value)}")
    return pathlib.Path(value)
