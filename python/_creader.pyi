"""Native GIL-free CDC-ACM frame reader for kelpo_schema."""

from typing import Literal, SupportsIndex, SupportsInt

_Int = SupportsInt | SupportsIndex
_Bytes = str | bytes | bytearray
# Where diagnostic lines go: standard error, or logging's "creader" logger at
# WARNING, handed over on a Python thread.
_LogTarget = Literal["stderr", "logging"]

class Frame:
    """One received frame; read-only. Its buffer is the payload."""

    @property
    def stream_id(self) -> int: ...
    @property
    def seq(self) -> int: ...
    @property
    def ts_ns(self) -> int: ...
    @property
    def payload(self) -> memoryview: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

class Reader:
    """A serial device read and written by a native I/O thread."""

    def __init__(self, path: _Bytes, max_depth: _Int = 4096, *, log: _LogTarget = "stderr") -> None: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def poll_batch(self, timeout_ms: _Int, max_frames: _Int = 0) -> list[Frame]: ...
    def send(self, stream_id: _Int, seq: _Int, ts_ns: _Int, payload: _Bytes) -> None: ...
    def dropped(self) -> int: ...

def deframe(data: _Bytes) -> tuple[list[Frame], int]: ...

class Deframer:
    """Cuts a stream read in pieces into frames, keeping the incomplete tail."""

    def __init__(self, *, log: _LogTarget = "stderr") -> None: ...
    def feed(self, data: _Bytes) -> list[Frame]:
        """The frames completed by `data`, in stream order; linear time."""
    def stats(self) -> dict[str, int]:
        """frames, bytes, bad_cobs, bad_frame, bad_header, overflow_bytes,
        tail_bytes, diagnostics_suppressed."""
