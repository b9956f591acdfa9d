"""Native GIL-free CDC-ACM frame reader for kelpo_schema."""

import os
from types import TracebackType
from typing import Iterator, Literal, Self, SupportsIndex, TypedDict

# Integers convert through __index__ only: floats are refused.
_Int = SupportsIndex
_Bytes = str | bytes | bytearray
# A path as open() takes it, and a bytearray as well.
_Path = str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes]
# Where diagnostic lines go: standard error, or logging's "creader" logger at
# WARNING, handed over on a Python thread.
_LogTarget = Literal["stderr", "logging"]

# pyproject.toml's version, built in.
__version__: str

class Frame:
    """One received frame: read-only, made only by deframe(), a Deframer and a
    Reader. Its buffer is the payload: memoryview(frame), bytes(frame)."""

    @property
    def stream_id(self) -> int:
        """The frame's stream, as the sender set it (0 to 2**32 - 1)."""
    @property
    def seq(self) -> int:
        """The frame's sequence number, as the sender set it (0 to 2**32 - 1)."""
    @property
    def ts_ns(self) -> int:
        """The frame's timestamp, as the sender set it, in nanoseconds since the Unix epoch, UTC
        (google.protobuf.Timestamp's definition; a peer stamps frames as time.time_ns() does)."""
    @property
    def payload(self) -> memoryview:
        """The payload as a read-only memoryview of the frame itself, without a copy."""
    def __buffer__(self, flags: int, /) -> memoryview: ...

class FrameIterator(Iterator[Frame]):
    """The iterator that Reader.frames() returns."""

    def __iter__(self) -> Self: ...
    def __next__(self) -> Frame: ...

class FrameColumns:
    """A batch of frames as columns, with no object per frame: row i is
    stream_id[i], seq[i], ts_ns[i] and payload[offsets[i]:offsets[i + 1]].
    Every column is a read-only memoryview of the batch's own memory, which
    numpy.frombuffer and memoryview.cast take without copying."""

    def __len__(self) -> int: ...
    @property
    def stream_id(self) -> memoryview:
        """uint32 per frame (format 'I')."""
    @property
    def seq(self) -> memoryview:
        """uint32 per frame (format 'I')."""
    @property
    def ts_ns(self) -> memoryview:
        """int64 nanoseconds per frame (format 'q')."""
    @property
    def offsets(self) -> memoryview:
        """uint64, len(self) + 1 entries from 0 (format 'Q')."""
    @property
    def payload(self) -> memoryview:
        """Every payload back to back (format 'B')."""
    @property
    def stream_start(self) -> memoryview:
        """From Deframer.feed_columns: uint64 per frame, the offset of its first
        byte in the stream fed (format 'Q'); empty elsewhere."""
    @property
    def stream_end(self) -> memoryview:
        """From Deframer.feed_columns: uint64 per frame, the offset just past its
        zero delimiter (format 'Q'); empty elsewhere."""

class ReaderStats(TypedDict):
    """What Reader.stats() returns. Every frame send() accepted is counted once
    among frames_out, out_evicted, out_shed, out_filtered, out_discarded and
    out_queued."""

    connected: bool  # the device is open now
    usb_state: str  # the USB gadget state last read, "" when none
    opens: int  # times the device was opened
    refused_opens: int  # opens refused because another program held the device
    link_deaths: int  # open links lost or torn down to be reopened
    stalls: int  # times output stopped draining for 3 s
    frames_in: int  # frames received and decoded
    bytes_in: int  # bytes read from the device
    bad_cobs: int  # chunks that did not unstuff
    bad_frame: int  # chunks with a bad length or checksum
    bad_header: int  # chunks whose header did not parse
    overflow_bytes: int  # bytes given up without a frame delimiter
    inbox_dropped: int  # equal to dropped()
    frames_out: int  # frames wholly written to the device
    bytes_out: int  # the bytes of those frames
    out_evicted: int  # given up because the send queue was full
    out_shed: int  # shed while the peer was not reading
    out_filtered: int  # stopped by stream rules and rate limits
    out_discarded: int  # queued when the link died, was reopened or stopped
    out_queued: int  # waiting or being written
    diagnostics_suppressed: int  # diagnostic lines not written

class Reader:
    """A serial device read and written by a native I/O thread."""

    def __init__(
        self,
        path: _Path,
        max_depth: _Int = 4096,
        *,
        log: _LogTarget = "stderr",
        max_bytes: _Int = 67108864,
        raw: bool = False,
    ) -> None: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def poll_batch(self, timeout_ms: _Int, max_frames: _Int = 0) -> list[Frame]: ...
    def send(self, stream_id: _Int, seq: _Int, ts_ns: _Int, payload: _Bytes, *, wait_ms: _Int = 0) -> None: ...
    def flush(self, timeout_ms: _Int) -> bool: ...
    def try_send(self, stream_id: _Int, seq: _Int, ts_ns: _Int, payload: _Bytes) -> bool:
        """Queue one frame only if the send queue has room with nothing given up."""
    def wait_connected(self, timeout_ms: _Int) -> bool:
        """Wait until the device is open; False after timeout_ms."""
    # For creader.aio: progress of the I/O thread as a descriptor, and flush() in two steps.
    def _progress_fd(self) -> int: ...
    def _arm_progress(self) -> None: ...
    def _flush_mark(self) -> tuple[int, int, int]: ...
    def _flush_state(self, mark: tuple[int, int, int]) -> bool | None: ...
    def dropped(self) -> int: ...
    def stats(self) -> ReaderStats: ...
    def poll_raw(self, timeout_ms: _Int, max_chunks: _Int = 0) -> list[tuple[int, bytes]]:
        """For a Reader made with raw=True: each read as (rx_ns, data), oldest first."""
    def poll_columns(self, timeout_ms: _Int, max_frames: _Int = 0) -> FrameColumns:
        """poll_batch as one FrameColumns: the same frames, order and drop count."""
    def frames(self, timeout_ms: _Int | None = None) -> FrameIterator: ...
    def fileno(self) -> int: ...
    def exhausted(self) -> bool: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None: ...

def deframe(data: _Bytes) -> tuple[list[Frame], int]: ...
def deframe_columns(data: _Bytes) -> tuple[FrameColumns, int]:
    """deframe as one FrameColumns: the same frames and consumed count."""
def encode(stream_id: _Int, seq: _Int, ts_ns: _Int, payload: _Bytes) -> bytes: ...

# One array's buffers as pyarrow.Array.from_buffers takes them: length,
# validity (None: all valid), values, 32-bit offsets, data, children.
_ArrowBuffers = tuple[int, bytes | None, bytes, bytes, bytes, list["_ArrowBuffers"]]

def _protobuf_columns(
    columns: FrameColumns, stream_id: _Int, plan: tuple[object, ...]
) -> tuple[bytes, list[_ArrowBuffers]]:
    """creader.schema's columnar protobuf decoder: stream `stream_id`'s
    payloads of `columns` as Arrow buffers, by a plan built from the message's
    descriptor (a field: number, type, repeated, has_presence, utf8_required,
    closed enum numbers or None, nested plan or None, oneof index or -1). Returns a byte per frame
    of the stream (0 decoded, 1 did not parse, 2 a string not UTF-8) and a
    field's buffers per field of the plan. OverflowError past 32-bit offsets."""

class Deframer:
    """Cuts a stream read in pieces into frames, keeping the incomplete tail."""

    def __init__(self, *, log: _LogTarget = "stderr", report_bad: bool = False) -> None: ...
    def feed(self, data: _Bytes) -> list[Frame]:
        """The frames completed by `data`, in stream order; linear time."""
    def feed_columns(self, data: _Bytes) -> FrameColumns:
        """feed as one FrameColumns, each frame located in the stream fed so far
        (stream_start, stream_end)."""
    def finish(self) -> None:
        """The stream has ended: a run of bytes without a delimiter that is being
        given up is told now (one line, and one chunk for take_bad)."""
    def take_bad(self) -> list[tuple[int, int, str]]:
        """With report_bad=True: the chunks dropped since the last call, as
        (offset in the stream fed, length, reason)."""
    def stats(self) -> dict[str, int]:
        """frames, bytes, bad_cobs, bad_frame, bad_header, overflow_bytes,
        tail_bytes, diagnostics_suppressed."""

def _usb_state(root: _Path = "", udc: _Path | None = None) -> tuple[str | None, str]:
    """For creader.devices: the USB state of the device side (a gadget) from sysfs, by
    the rule the Reader's watchdog follows, as (source, state).

    Without `udc`: the android gadget's state if it has one, else the first device
    controller under /sys/class/udc, in the order the directory lists them, that has
    one; source is "android0" or the controller's name, (None, "") when none.
    With `udc`: that controller's own state, source being `udc`.

    A state file is read as its first 63 bytes, trailing spaces and newlines removed,
    ASCII a-z upper-cased ("configured\\n" -> "CONFIGURED"); "" when it cannot be
    read. Paths are taken below `root` ("": the real /sys)."""

class _BytePump:
    """For creader.testing: moves bytes between a descriptor and two bounded queues
    on a native thread."""

    def __init__(self, fd: _Int, max_out_bytes: _Int, max_in_bytes: _Int) -> None: ...
    def write(self, data: _Bytes, timeout_ms: _Int | None) -> bool | None: ...
    def flush(self, timeout_ms: _Int | None) -> bool: ...
    def take(self, max_bytes: _Int) -> list[bytes]: ...
    def wait_input(self, timeout_ms: _Int | None) -> bool: ...
    def wait_peer(self, timeout_ms: _Int | None) -> bool: ...
    def set_max_input(self, max_in_bytes: _Int) -> None: ...
    @property
    def peer_present(self) -> bool: ...
    def stop(self) -> int: ...
    @property
    def bytes_written(self) -> int: ...
    @property
    def bytes_read(self) -> int: ...
