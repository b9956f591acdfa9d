"""Readable one-line forms of frames, shared by the library and the tool."""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import _creader

PREVIEW_BYTES = 12


def payload_preview(payload: memoryview | bytes, limit: int = PREVIEW_BYTES) -> str:
    """The first `limit` payload bytes in hex, with an ellipsis when there are more."""
    text = bytes(payload[:limit]).hex(" ")
    return text + " …" if len(payload) > limit else text


def describe(frame: _creader.Frame) -> str:
    """One readable line for a frame: stream, seq, ts_ns, payload length and a hex preview.

    >>> describe(frame)
    'stream 1 seq 41 ts_ns 1765789200410000000 len 3 [61 62 63]'
    """
    payload = frame.payload
    return (
        f"stream {frame.stream_id} seq {frame.seq} ts_ns {frame.ts_ns} "
        f"len {len(payload)} [{payload_preview(payload)}]"
    )
