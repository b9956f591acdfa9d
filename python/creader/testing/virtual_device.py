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

One thread per plugged device moves bytes between the pty and two queues, and
nothing else: it holds the interpreter lock only between system calls, so a
busy device does not hold up an event loop in the same process. Frames are
encoded by the caller of send() and decoded by the caller of frames().
"""

from __future__ import annotations

import collections
import os
import select
import shutil
import tempfile
import threading
import time
import tty
import weakref
from collections.abc import Buffer
from types import TracebackType

import _creader

__all__ = ["VirtualDevice"]

# Bytes a single read takes from the pty.
_READ_BYTES = 64 * 1024
# How often an unopened device looks whether an application has opened it:
# a pty master reports only that nobody holds the other side, and keeps
# reporting it, so that is watched on a timer rather than by poll.
_OPEN_CHECK_S = 0.005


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
      `max_received_bytes` wait unread, the device stops reading, as a board that
      stops reading does: the application's sends then back up.
    - `opened`, `wait_opened(timeout_ms)`: whether an application holds it open.
    - `flush(timeout_ms)`: wait until everything queued is written to the pty.
    - `unplug()`, `replug()`: the cable pulled and plugged in again. unplug() makes
      the application's open descriptor fail (a Reader sees its link die) and
      removes `path`; replug() makes a new pty and points `path` at it (a Reader
      on the path reopens it at once).

    Thread-safe: any method from any thread. Lifetime: the temporary directory,
    the pty and the byte-moving thread live until close() (or the end of the
    `with` block); a device never closed is closed when garbage-collected.
    """

    def __init__(self, *, max_queued_bytes: int = 4 << 20, max_received_bytes: int = 16 << 20):
        if max_queued_bytes <= 0 or max_received_bytes <= 0:
            raise ValueError("max_queued_bytes and max_received_bytes must be positive")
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
        self, stream_id: int, seq: int, ts_ns: int, payload: str | bytes | bytearray, *, timeout_ms: int | None = None
    ) -> None:
        """Emit one frame (encoded as Reader.send encodes it). Waits for room while
        max_queued_bytes wait, up to `timeout_ms` (None: as long as it takes)."""
        self._core.write(_creader.encode(stream_id, seq, ts_ns, payload), timeout_ms)

    def write(self, data: Buffer, *, timeout_ms: int | None = None) -> None:
        """Emit raw bytes, as they are (copied at once). Waits for room like send()."""
        self._core.write(bytes(data), timeout_ms)

    def frames(self, timeout_ms: int = 0, max_frames: int = 0) -> list[_creader.Frame]:
        """Up to `max_frames` (0: all) frames the application sent, oldest first,
        waiting up to `timeout_ms` ms for the first one; [] on time-out."""
        return self._core.frames(timeout_ms, max_frames)

    def wait_opened(self, timeout_ms: int | None = None) -> bool:
        """Wait until an application holds the device open (None: no time limit);
        False after `timeout_ms` ms, or at once when the device is closed."""
        return self._core.wait_opened(timeout_ms)

    def flush(self, timeout_ms: int | None = None) -> bool:
        """Wait until everything queued is written to the pty; False after
        `timeout_ms` ms. What is written waits in the pty until the application
        reads it."""
        return self._core.flush(timeout_ms)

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
        still returns what was received."""
        self._finalizer()

    def __enter__(self) -> VirtualDevice:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        core = self._core
        state = "closed" if core.closed else ("opened" if core.opened else "plugged") if core.plugged else "unplugged"
        return f"<VirtualDevice path={core.path!r} {state}>"


def _deadline(timeout_ms: int | None) -> float | None:
    if timeout_ms is None:
        return None
    return time.monotonic() + max(timeout_ms, 0) / 1000


def _left(deadline: float | None) -> float | None:
    return None if deadline is None else max(deadline - time.monotonic(), 0.0)


class _Plug:
    """One pty while the device is plugged in: its master, the wake-up pipe of
    its thread, and the thread."""

    def __init__(self, master: int, slave_path: str):
        self.master = master
        self.slave_path = slave_path
        self.wake_read, self.wake_write = os.pipe()
        for fd in (self.wake_read, self.wake_write):
            os.set_blocking(fd, False)
        self.stopping = False
        self.thread: threading.Thread | None = None

    def wake(self) -> None:
        try:
            os.write(self.wake_write, b"\0")
        except BlockingIOError:  # full: a wake-up is pending anyway
            pass

    def close(self) -> None:
        for fd in (self.master, self.wake_read, self.wake_write):
            os.close(fd)


class _Core:
    """The state a VirtualDevice and its byte-moving thread share; everything
    under `_lock`, except the decoder, which `_decode_lock` serialises."""

    def __init__(self, max_queued_bytes: int, max_received_bytes: int):
        self.max_queued_bytes = max_queued_bytes
        self.max_received_bytes = max_received_bytes
        self.dir = tempfile.mkdtemp(prefix="creader-virtual-")
        self.path = os.path.join(self.dir, "tty")
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._plug_lock = threading.Lock()  # serialises plug, unplug and close
        self.closed = False
        self._plug: _Plug | None = None
        self._opened = False
        # Output: chunks still to write, the first one partly written.
        self._outgoing: collections.deque[memoryview] = collections.deque()
        self._queued_bytes = 0
        # Input: (plug number, bytes) read and not yet decoded, and frames
        # decoded and not yet handed out.
        self._incoming: list[tuple[int, bytes]] = []
        self._held_bytes = 0
        self._plugs = 0
        self._decode_lock = threading.Lock()
        self._decoded: collections.deque[_creader.Frame] = collections.deque()
        self._decoded_plug = 0
        self._deframer: _creader.Deframer | None = None
        self._bad_before = 0  # bad chunks of the decoders of earlier plugs
        self._counts = {"bytes_written": 0, "discarded_bytes": 0, "bytes_received": 0, "frames_received": 0}

    # ---- plugging ----

    @property
    def plugged(self) -> bool:
        return self._plug is not None

    @property
    def opened(self) -> bool:
        return self._plug is not None and self._opened

    def plug(self) -> None:
        with self._plug_lock:
            if self.closed:
                raise ValueError("the VirtualDevice is closed")
            if self._plug is not None:
                return
            master, slave = os.openpty()
            try:
                tty.setraw(master)  # frame bytes pass untranslated, both ways
                slave_path = os.ttyname(slave)
            finally:
                # The application is to be the slave's only holder: the master
                # then shows whether it holds the device open.
                os.close(slave)
            os.set_blocking(master, False)
            plug = _Plug(master, slave_path)
            with self._lock:
                self._plugs += 1
                self._plug = plug
                self._opened = False
            plug.thread = threading.Thread(
                target=self._run, args=(plug, self._plugs), name="creader-virtual-device", daemon=True
            )
            plug.thread.start()
            # Made beside the path and renamed over it: the path appears whole,
            # as a device node does.
            staged = os.path.join(self.dir, ".tty-new")
            os.symlink(slave_path, staged)
            os.replace(staged, self.path)

    def unplug(self) -> None:
        with self._plug_lock:
            plug = self._plug
            if plug is None:
                return
            os.unlink(self.path)
            with self._lock:
                plug.stopping = True
                self._plug = None
                self._opened = False
                self._counts["discarded_bytes"] += self._queued_bytes
                self._outgoing.clear()
                self._queued_bytes = 0
                self._changed.notify_all()
            plug.wake()
            if plug.thread is not None:
                plug.thread.join()
            # The application's descriptor on the slave side fails from here on.
            plug.close()

    def close(self) -> None:
        self.unplug()
        with self._plug_lock:
            if self.closed:
                return
            with self._lock:
                self.closed = True
                self._changed.notify_all()
            shutil.rmtree(self.dir, ignore_errors=True)

    # ---- the byte-moving thread ----

    def _run(self, plug: _Plug, number: int) -> None:
        poller = select.poll()
        poller.register(plug.wake_read, select.POLLIN)
        opened = False
        registered = False
        while True:
            with self._lock:
                if plug.stopping:
                    return
                want = select.POLLIN if self._held_bytes < self.max_received_bytes else 0
                if self._outgoing:
                    want |= select.POLLOUT
            if opened:
                poller.register(plug.master, want)  # again: replaces the events
                registered = True
                ready = dict(poller.poll())
                revents = ready.get(plug.master, 0)
            else:
                # While nobody holds the slave side the master reports a
                # hang-up on every poll: it is looked at on a timer instead.
                if registered:
                    poller.unregister(plug.master)
                    registered = False
                ready = dict(poller.poll(_OPEN_CHECK_S * 1000))
                revents = _poll_now(plug.master, want)
            if plug.wake_read in ready:
                _drain(plug.wake_read)
            now_opened = not revents & select.POLLHUP
            if now_opened != opened:
                opened = now_opened
                with self._lock:
                    self._opened = opened
                    self._changed.notify_all()
            # Bytes the application wrote before it closed the device are still
            # read after the hang-up; output waits in the pty for the next opener.
            if revents & select.POLLIN:
                self._read(plug, number)
            if revents & select.POLLOUT:
                self._write(plug)

    def _read(self, plug: _Plug, number: int) -> None:
        try:
            data = os.read(plug.master, _READ_BYTES)
        except (BlockingIOError, OSError):  # EIO: the application closed it meanwhile
            return
        with self._lock:
            self._incoming.append((number, data))
            self._held_bytes += len(data)
            self._counts["bytes_received"] += len(data)
            self._changed.notify_all()

    def _write(self, plug: _Plug) -> None:
        with self._lock:
            if plug.stopping or not self._outgoing:
                return
            chunk = self._outgoing[0]
        try:
            written = os.write(plug.master, chunk)
        except BlockingIOError:
            return
        except OSError:  # a pty with nobody on the slave side may refuse for a moment
            return
        with self._lock:
            if plug.stopping:  # unplug gave up the queue meanwhile, this chunk counted with it
                return
            self._outgoing[0] = chunk[written:]
            if not self._outgoing[0]:
                self._outgoing.popleft()
            self._queued_bytes -= written
            self._counts["bytes_written"] += written
            self._changed.notify_all()

    # ---- what callers do ----

    def write(self, data: bytes, timeout_ms: int | None) -> None:
        if not data:
            return
        deadline = _deadline(timeout_ms)
        with self._lock:
            while True:
                if self.closed:
                    raise ValueError("the VirtualDevice is closed")
                plug = self._plug
                if plug is None:
                    self._counts["discarded_bytes"] += len(data)
                    return
                # A chunk larger than the bound goes alone.
                if self._queued_bytes == 0 or self._queued_bytes + len(data) <= self.max_queued_bytes:
                    break
                left = _left(deadline)
                if left == 0:
                    raise TimeoutError(
                        f"VirtualDevice: no room for {len(data)} bytes within {timeout_ms} ms; nothing was queued"
                    )
                self._changed.wait(left)
            was_idle = not self._outgoing
            self._outgoing.append(memoryview(data))
            self._queued_bytes += len(data)
        if was_idle:
            plug.wake()

    def flush(self, timeout_ms: int | None) -> bool:
        deadline = _deadline(timeout_ms)
        with self._lock:
            while self._outgoing:
                left = _left(deadline)
                if left == 0:
                    return False
                self._changed.wait(left)
            return True

    def wait_opened(self, timeout_ms: int | None) -> bool:
        deadline = _deadline(timeout_ms)
        with self._lock:
            while not (self._plug is not None and self._opened):
                left = _left(deadline)
                if left == 0 or self.closed:
                    return False
                self._changed.wait(left)
            return True

    def frames(self, timeout_ms: int, max_frames: int) -> list[_creader.Frame]:
        if max_frames < 0:
            raise ValueError("max_frames must not be negative")
        deadline = _deadline(timeout_ms)
        with self._decode_lock:
            while True:
                self._decode()
                if self._decoded:
                    break
                with self._lock:
                    if not self._incoming:
                        left = _left(deadline)
                        if left == 0 or self.closed:
                            return []
                        self._changed.wait(left)
            count = len(self._decoded) if max_frames == 0 else min(max_frames, len(self._decoded))
            taken = [self._decoded.popleft() for _ in range(count)]
        self._release(sum(len(frame.payload) for frame in taken))
        return taken

    def _release(self, count: int) -> None:
        """`count` bytes held for the caller are gone; a thread that stopped reading
        for want of room reads again."""
        with self._lock:
            was_full = self._held_bytes >= self.max_received_bytes
            self._held_bytes -= count
            self._changed.notify_all()
            plug = self._plug if was_full and self._held_bytes < self.max_received_bytes else None
        if plug is not None:
            plug.wake()

    def _decode(self) -> None:
        """Decodes what was read so far. Caller holds _decode_lock."""
        with self._lock:
            chunks, self._incoming = self._incoming, []
        raw = 0
        kept = 0
        for number, data in chunks:
            raw += len(data)
            if number != self._decoded_plug or self._deframer is None:
                # A new plug's bytes begin a new stream: the old tail is not
                # the start of their first frame.
                if self._deframer is not None:
                    self._bad_before += _bad_chunks(self._deframer)
                self._deframer = _creader.Deframer()
                self._decoded_plug = number
            frames = self._deframer.feed(data)
            kept += sum(len(frame.payload) for frame in frames)
            self._decoded.extend(frames)
            with self._lock:
                self._counts["frames_received"] += len(frames)
        if chunks:
            # The frames stay held until handed out; the framing goes.
            self._release(raw - kept)

    def stats(self) -> dict[str, int]:
        with self._decode_lock:
            bad = self._bad_before + (_bad_chunks(self._deframer) if self._deframer is not None else 0)
        with self._lock:
            return {"plugs": self._plugs, **self._counts, "bad_frames": bad}


def _bad_chunks(deframer: _creader.Deframer) -> int:
    stats = deframer.stats()
    return stats["bad_cobs"] + stats["bad_frame"] + stats["bad_header"]


def _poll_now(fd: int, events: int) -> int:
    """The events of one descriptor now, without waiting."""
    poller = select.poll()
    poller.register(fd, events)
    ready = poller.poll(0)
    return ready[0][1] if ready else 0


def _drain(fd: int) -> None:
    try:
        while os.read(fd, 4096):
            pass
    except BlockingIOError:
        pass
