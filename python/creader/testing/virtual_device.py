"""VirtualDevice: a serial device for tests, with no hardware.

A pty whose master side is the device: an application opens `path` (a Reader,
or anything that opens a serial port) and talks to the device as it would to a
board on /dev/ttyACM0, while the test plays the board:

    with VirtualDevice() as device:
        with _creader.Reader(device.path) as reader:
            device.send(1, 0, time.time_ns(), b"hello")     # what the board emits
            reader.send(7, 0, time.time_ns(), b"command")
            [command] = device.frames(5000)                 # what the application sent

`path` is a symlink in a private temporary directory and stays the same for the
device's whole life; `unplug()` and `replug()` behave as pulling the cable and
plugging it in again do for a Reader on that path.

One native thread per plugged device moves bytes between the pty and two
queues and never takes the interpreter lock, so a busy device does not hold up
an event loop in the same process. Frames are encoded by the caller of send()
and decoded by the caller of frames(), only as far as asked.
"""

from __future__ import annotations

import collections
import math
import os
import shutil
import tempfile
import threading
import time
import tty
import weakref
from collections.abc import Buffer
from types import TracebackType

import _creader
from creader.arguments import got, index, int_in_range

__all__ = ["VirtualDevice"]

# Bytes decoded in one step when only a few frames are asked for: a caller
# on an event loop asking for a hundred frames must not pay for a thousand.
_DECODE_STEP_BYTES = 4096


class VirtualDevice:
    """A serial device for tests: a pty whose master side this object plays.

    VirtualDevice(*, max_queued_bytes=4 MiB, max_received_bytes=16 MiB) makes the
    device, plugged in. Use it as a context manager, or call close().

    - `path`: where an application opens it (a symlink in a private temporary
      directory, the same from construction to close()).
    - `send(stream_id, seq, ts_ns, payload)`, `write(data)`: what the device emits,
      as one frame or as raw bytes (a partial or corrupt frame, say). Queued and
      written in order as the application reads; while `max_queued_bytes` wait,
      they wait for room (up to `timeout_ms`, then TimeoutError with nothing
      queued). Output sent while unplugged, and output still queued at unplug(),
      is given up and counted in stats()["discarded_bytes"].
    - `frames(timeout_ms=0, max_frames=0)`: the frames the application sent,
      decoded, oldest first, waiting up to `timeout_ms` for the first one.
      Frames that fail their checks are counted in stats(). While
      `max_received_bytes` wait unread (of this plug and of earlier ones), the
      device stops reading, as a board that stops reading does: the
      application's sends then back up.
    - `opened`, `wait_opened(timeout_ms)`: whether an application holds it open.
    - `flush(timeout_ms)`: wait until everything queued is written to the pty.
    - `unplug()`, `replug()`: the cable pulled and plugged in again. unplug() makes
      the application's open descriptor fail (a Reader sees its link die) and
      removes `path`; replug() makes a new pty and points `path` at it (a Reader
      on the path reopens it at once).

    Thread-safe: any method from any thread; the waits release the interpreter
    lock and Ctrl-C ends them. Lifetime: the temporary directory, the pty and the
    byte-moving thread live until close() (or the end of the `with` block); a
    device never closed is closed when garbage-collected. Only the process that
    made it closes it: a child forked from it may not use it (RuntimeError), and
    its close(), exit or garbage collection leaves the parent's device as it is.

    Arguments of the wrong type raise TypeError, and values no bound or count
    can take ValueError, naming the call and the argument.
    """

    def __init__(self, *, max_queued_bytes: int = 4 << 20, max_received_bytes: int = 16 << 20):
        max_queued_bytes = _bound_argument("VirtualDevice", "max_queued_bytes", max_queued_bytes)
        max_received_bytes = _bound_argument("VirtualDevice", "max_received_bytes", max_received_bytes)
        self._core = _Core(max_queued_bytes, max_received_bytes)
        self._finalizer = weakref.finalize(self, self._core.close)
        self._core.plug()

    @property
    def path(self) -> str:
        """Where an application opens the device; the same until close()."""
        return self._core.path

    @property
    def plugged(self) -> bool:
        return self._core.plugged

    @property
    def opened(self) -> bool:
        """An application holds the device open now."""
        return self._core.opened

    def send(
        self, stream_id: int, seq: int, ts_ns: int, payload: str | Buffer, *, timeout_ms: int | None = None
    ) -> None:
        """Emit one frame (encoded as Reader.send encodes it; a str payload as
        UTF-8). Waits for room while max_queued_bytes wait, up to `timeout_ms`
        (None: as long as it takes)."""
        frame = _creader.encode(
            int_in_range("send", "stream_id", stream_id, 0, _UINT32_MAX),
            int_in_range("send", "seq", seq, 0, _UINT32_MAX),
            int_in_range("send", "ts_ns", ts_ns, _INT64_MIN, _INT64_MAX),
            _payload_argument(payload),
        )
        self._core.write(frame, _timeout_argument("send", timeout_ms))

    def write(self, data: Buffer, *, timeout_ms: int | None = None) -> None:
        """Emit raw bytes, as they are (copied at once). Waits for room like send()."""
        data = _bytes_argument("write", "data", data)
        self._core.write(data, _timeout_argument("write", timeout_ms))

    def frames(self, timeout_ms: int | None = 0, max_frames: int = 0) -> list[_creader.Frame]:
        """Up to `max_frames` (0: all) frames the application sent, oldest first,
        waiting up to `timeout_ms` ms (None: no limit) for the first one; [] on
        time-out, or at once once the device is closed and they are all taken."""
        timeout_ms = _timeout_argument("frames", timeout_ms)
        max_frames = _count_argument("frames", "max_frames", max_frames)
        return self._core.frames(timeout_ms, max_frames)

    def wait_opened(self, timeout_ms: int | None = None) -> bool:
        """Wait until an application holds the device open (None: no time limit);
        False after `timeout_ms` ms, or at once when the device is closed."""
        return self._core.wait_opened(_timeout_argument("wait_opened", timeout_ms))

    def flush(self, timeout_ms: int | None = None) -> bool:
        """Wait until everything queued is written to the pty; False after
        `timeout_ms` ms. What is written waits in the pty until the application
        reads it."""
        return self._core.flush(_timeout_argument("flush", timeout_ms))

    def unplug(self) -> None:
        """Pull the cable: the pty goes away and `path` with it. Does nothing when
        already unplugged."""
        self._core.unplug()

    def replug(self) -> None:
        """Plug in again: a new pty behind the same `path`. Does nothing when
        plugged in."""
        self._core.plug()

    def stats(self) -> dict[str, int]:
        """Counters since construction: plugs, bytes_written (to the pty),
        discarded_bytes (given up by unplug or sent while unplugged), bytes_received,
        frames_received, bad_frames (chunks that failed their checks, as decoded so
        far)."""
        return self._core.stats()

    def close(self) -> None:
        """Unplug for good and remove the temporary directory. Idempotent; frames()
        still returns what was received. In a forked child: nothing (the device
        is the parent's)."""
        self._finalizer()

    def __enter__(self) -> VirtualDevice:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        core = self._core
        if not core.made_here:
            state = "inherited from the parent process"
        elif core.closed:
            state = "closed"
        else:
            state = ("opened" if core.opened else "plugged") if core.plugged else "unplugged"
        return f"<VirtualDevice path={core.path!r} {state}>"


_UINT32_MAX, _UINT64_MAX = 2**32 - 1, 2**64 - 1
_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1


def _timeout_argument(call: str, value: object) -> int | None:
    """A time-out in ms as the waits take it: an int (0 or less: no waiting), or
    None for no limit."""
    takes = f"an int from {_INT32_MIN} to {_INT32_MAX} or None"
    if value is None:
        return None
    number = index(call, "timeout_ms", value, takes)
    if not _INT32_MIN <= number <= _INT32_MAX:
        raise TypeError(f"{call}(): timeout_ms takes {takes}, {got(value)}")
    return number


def _count_argument(call: str, name: str, value: object) -> int:
    number = index(call, name, value, "an int, 0 or more")
    if number < 0:
        raise ValueError(f"{call}(): {name} takes an int, 0 or more, {got(value)}")
    return number


def _bound_argument(call: str, name: str, value: object) -> int:
    takes = f"an int from 1 to {_UINT64_MAX}"
    number = index(call, name, value, takes)
    if not 0 < number <= _UINT64_MAX:
        raise ValueError(f"{call}(): {name} takes {takes}, {got(value)}")
    return number


def _bytes_argument(call: str, name: str, value: object) -> bytes:
    """A copy of a bytes-like object. An int is refused: bytes(5) would be five
    zero bytes."""
    try:
        view = memoryview(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{call}(): {name} takes a bytes-like object, {got(value)}") from None
    with view:
        return view.tobytes()


def _payload_argument(value: object) -> str | bytes | bytearray:
    if isinstance(value, (str, bytes, bytearray)):
        return value
    try:
        return _bytes_argument("send", "payload", value)
    except TypeError:
        raise TypeError(f"send(): payload takes a str or a bytes-like object, {got(value)}") from None


def _deadline(timeout_ms: int | None) -> float | None:
    if timeout_ms is None:
        return None
    return time.monotonic() + max(timeout_ms, 0) / 1000


def _left_ms(deadline: float | None) -> int | None:
    """What is left of `deadline` in whole ms (rounded up), None for no limit."""
    if deadline is None:
        return None
    return max(0, math.ceil((deadline - time.monotonic()) * 1000))


class _Plug:
    """One pty while the device is plugged in: the native pump that plays its
    master (which the pump owns), and the plug's number. The pump reads nothing
    until lent room with set_max_input()."""

    def __init__(self, number: int, max_queued_bytes: int):
        master, slave = os.openpty()
        try:
            tty.setraw(master)  # frame bytes pass untranslated, both ways
            self.slave_path = os.ttyname(slave)
        except BaseException:
            os.close(master)
            raise
        finally:
            # The application is to be the slave's only holder: the master
            # then shows whether it holds the device open.
            os.close(slave)
        self.number = number
        try:
            self.pump = _creader._BytePump(master, max_queued_bytes, 0)
        except BaseException:
            os.close(master)  # the pump takes it over only once made
            raise


class _Core:
    """The state of a VirtualDevice; `_lock` guards it, except the decoder and
    what waits for it, which `_decode_lock` serialises.

    max_received_bytes bounds the device, not each plug: input taken out of a
    pump (the rest of an unplugged pty's, or what waits to be decoded) is held
    here, and the plugged pump is lent only the room that leaves."""

    def __init__(self, max_queued_bytes: int, max_received_bytes: int):
        # Only the process that made the device may touch it: a forked child
        # shares the directory and the path, and has none of the pump threads.
        self._pid = os.getpid()
        self.max_queued_bytes = max_queued_bytes
        self.max_received_bytes = max_received_bytes
        self.dir = tempfile.mkdtemp(prefix="creader-virtual-")
        self.path = os.path.join(self.dir, "tty")
        self._lock = threading.Lock()
        self._plugged_changed = threading.Condition(self._lock)
        self._plug_lock = threading.Lock()  # serialises plug, unplug and close
        self.closed = False
        self._plug: _Plug | None = None
        self._plugs = 0
        # Input of earlier plugs not yet decoded: (plug number, bytes).
        self._leftover: collections.deque[tuple[int, bytes]] = collections.deque()
        self._held = 0  # bytes in _leftover and _pending

        self._counts = {"bytes_written": 0, "discarded_bytes": 0, "bytes_received": 0, "frames_received": 0}
        # The decoder's side, under _decode_lock.
        self._decode_lock = threading.Lock()
        self._pending: collections.deque[tuple[int, bytes]] = collections.deque()
        self._decoded: collections.deque[_creader.Frame] = collections.deque()
        self._decoded_plug = 0
        self._deframer: _creader.Deframer | None = None
        self._bad_before = 0  # bad chunks of the decoders of earlier plugs

    @property
    def made_here(self) -> bool:
        return os.getpid() == self._pid

    def _check_made_here(self) -> None:
        if not self.made_here:
            raise RuntimeError(
                "this VirtualDevice was inherited from the parent process across fork() and cannot be "
                "used here; make a new one in the child"
            )

    def _lend(self) -> None:
        """Lends the plugged pump the room that what is held here leaves.
        Caller holds _lock."""
        if self._plug is not None:
            self._plug.pump.set_max_input(max(self.max_received_bytes - self._held, 0))

    # ---- plugging ----

    @property
    def plugged(self) -> bool:
        return self._plug is not None

    @property
    def opened(self) -> bool:
        self._check_made_here()
        plug = self._plug
        return plug is not None and plug.pump.peer_present

    def plug(self) -> None:
        self._check_made_here()
        with self._plug_lock:
            if self.closed:
                raise ValueError("the VirtualDevice is closed")
            if self._plug is not None:
                return
            plug = _Plug(self._plugs + 1, self.max_queued_bytes)
            with self._lock:
                self._plugs += 1
                self._plug = plug
                self._lend()
                self._plugged_changed.notify_all()
            # Made beside the path and renamed over it: the path appears whole,
            # as a device node does.
            staged = os.path.join(self.dir, ".tty-new")
            os.symlink(plug.slave_path, staged)
            os.replace(staged, self.path)

    def unplug(self) -> None:
        self._check_made_here()
        with self._plug_lock:
            plug = self._plug
            if plug is None:
                return
            os.unlink(self.path)
            with self._lock:
                self._plug = None
                self._plugged_changed.notify_all()
            # The application's descriptor on the slave side fails from here on.
            discarded = plug.pump.stop()
            left = plug.pump.take(0)  # what the application sent before: still to be decoded
            with self._lock:
                self._leftover.extend((plug.number, data) for data in left)
                self._held += sum(len(data) for data in left)
                self._counts["discarded_bytes"] += discarded
                self._counts["bytes_written"] += plug.pump.bytes_written
                self._counts["bytes_received"] += plug.pump.bytes_read

    def close(self) -> None:
        if not self.made_here:
            return  # the parent's device, still in use there
        self.unplug()
        with self._plug_lock:
            if self.closed:
                return
            with self._lock:
                self.closed = True
                self._plugged_changed.notify_all()
            shutil.rmtree(self.dir, ignore_errors=True)

    # ---- what callers do ----

    def write(self, data: bytes, timeout_ms: int | None) -> None:
        self._check_made_here()
        if not data:
            return
        with self._lock:
            if self.closed:
                raise ValueError("the VirtualDevice is closed")
            plug = self._plug
        queued = plug.pump.write(data, timeout_ms) if plug is not None else None
        if queued is None:  # unplugged, before or meanwhile
            with self._lock:
                self._counts["discarded_bytes"] += len(data)
        elif not queued:
            raise TimeoutError(
                f"VirtualDevice: no room for {len(data)} bytes within {timeout_ms} ms; nothing was queued"
            )

    def flush(self, timeout_ms: int | None) -> bool:
        self._check_made_here()
        plug = self._plug
        return plug is None or plug.pump.flush(timeout_ms)

    def wait_opened(self, timeout_ms: int | None) -> bool:
        self._check_made_here()
        deadline = _deadline(timeout_ms)
        while True:
            with self._lock:
                while self._plug is None and not self.closed:
                    if not self._plugged_changed.wait(_seconds(deadline)):
                        return False
                plug = self._plug
                if plug is None:  # closed
                    return False
            if plug.pump.wait_peer(_left_ms(deadline)):
                return True
            if _left_ms(deadline) == 0:
                return False

    def frames(self, timeout_ms: int | None, max_frames: int) -> list[_creader.Frame]:
        self._check_made_here()
        deadline = _deadline(timeout_ms)
        with self._decode_lock:
            while True:
                self._decode(max_frames)
                if self._decoded or _left_ms(deadline) == 0:
                    break
                with self._lock:
                    if self.closed:
                        break
                    plug = self._plug
                    if plug is None:
                        self._plugged_changed.wait(_seconds(deadline))
                        continue
                plug.pump.wait_input(_left_ms(deadline))
            count = len(self._decoded) if max_frames == 0 else min(max_frames, len(self._decoded))
            return [self._decoded.popleft() for _ in range(count)]

    def _decode(self, wanted: int) -> None:
        """Decodes what the application sent, piece by piece, until `wanted` frames
        wait (0: all there is), so a caller asking for a few frames pays for a few.
        Caller holds _decode_lock."""
        step = _DECODE_STEP_BYTES if wanted else 0
        while not wanted or len(self._decoded) < wanted:
            if not self._pending:
                with self._lock:
                    self._pending.extend(self._leftover)
                    self._leftover.clear()
                    plug = self._plug
                if not self._pending and plug is not None:
                    taken = plug.pump.take(step)
                    self._pending.extend((plug.number, data) for data in taken)
                    with self._lock:
                        self._held += sum(len(data) for data in taken)
                        self._lend()
                if not self._pending:
                    return
            number, data = self._pending.popleft()
            if step and len(data) > step:
                self._pending.appendleft((number, data[step:]))
                data = data[:step]
            if number != self._decoded_plug or self._deframer is None:
                # A new plug's bytes begin a new stream: the old tail is not
                # the start of their first frame.
                if self._deframer is not None:
                    self._bad_before += _bad_chunks(self._deframer)
                self._deframer = _creader.Deframer()
                self._decoded_plug = number
            frames = self._deframer.feed(data)
            self._decoded.extend(frames)
            with self._lock:
                self._counts["frames_received"] += len(frames)
                self._held -= len(data)
                self._lend()

    def stats(self) -> dict[str, int]:
        self._check_made_here()
        with self._decode_lock:
            bad = self._bad_before + (_bad_chunks(self._deframer) if self._deframer is not None else 0)
        with self._lock:
            counts = {"plugs": self._plugs, **self._counts, "bad_frames": bad}
            plug = self._plug
        if plug is not None:
            counts["bytes_written"] += plug.pump.bytes_written
            counts["bytes_received"] += plug.pump.bytes_read
        return counts


def _seconds(deadline: float | None) -> float | None:
    return None if deadline is None else max(deadline - time.monotonic(), 0.0)


def _bad_chunks(deframer: _creader.Deframer) -> int:
    stats = deframer.stats()
    return stats["bad_cobs"] + stats["bad_frame"] + stats["bad_header"]
