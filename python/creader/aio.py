"""asyncio access to a Reader, both ways.

    async with aio.open("/dev/ttyACM0") as reader:
        await aio.wait_connected(reader, 5000)
        await aio.send(reader, 7, 1, time.time_ns(), b"start", timeout_ms=1000)
        async for frame in aio.frames(reader):
            ...
        columns = await aio.poll_columns(reader, 500)
        delivered = await aio.flush(reader, 5000)

Every call waits through the running loop (add_reader on a descriptor of the
Reader): no thread per call, and the event loop never blocks. Receiving waits
on Reader.fileno(); sending, flush and wait_connected on a descriptor that the
Reader's I/O thread makes readable when it makes progress (frames written,
room made in the send queue, the link opened or closed), armed before each
wait so that the I/O thread pays nothing while nobody waits. Event loops in
several threads may wait on one Reader: each is woken at its progress.

Frames are taken from, and queued into, the Reader only between awaits, so
cancelling a waiting call takes nothing and queues nothing.

A task that keeps calling these without ever having to wait still gives the
loop a turn about every tenth of a millisecond, so that a busy sender or a peer
that never pauses cannot starve the loop's other tasks.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import contextvars
import os
import select
import threading
import weakref
from collections.abc import AsyncIterator, Awaitable, Callable
from typing import Any, TypeVar

from _creader import Frame, FrameColumns, Reader
from creader.arguments import int_in_range

__all__ = ["flush", "frames", "open", "poll_batch", "poll_columns", "send", "wait_connected"]

# Frames handed out in a row before the loop gets a turn: a peer that never
# pauses must not starve the loop's other tasks.
_FRAMES_PER_TURN = 256
# How long one task may run on calls that never had to wait before it gives
# the loop a turn (loop.time() seconds).
_TURN_SECONDS = 0.0001

# When the current task's turn began: a context variable, so each task has
# its own.
_turn_began: contextvars.ContextVar[float] = contextvars.ContextVar("creader_aio_turn_began", default=0.0)


@contextlib.asynccontextmanager
async def open(path: str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes], **reader_kwargs: Any) -> AsyncIterator[Reader]:
    """A started Reader(path, **reader_kwargs) for the length of an `async with`.

    Leaving writes out what was sent (while the device takes it, as Reader.stop()
    does) by waiting in the loop, then stops the Reader. The stop's last steps,
    which may wait up to a second for a device that takes nothing, run on a
    thread that creader.aio keeps for them, never in the loop itself."""
    reader = Reader(path, **reader_kwargs)
    reader.start()
    try:
        yield reader
    finally:
        await _stop(reader)


async def _stop(reader: Reader) -> None:
    loop = asyncio.get_running_loop()
    try:
        # What the device takes is written while the loop runs; stop() then
        # finds (nearly) nothing left to wait for.
        await _drain(reader, idle_seconds=1.0)
    finally:
        await asyncio.shield(loop.run_in_executor(_stopper(), reader.stop))


_stopper_lock = threading.Lock()
_stopper_pool: concurrent.futures.ThreadPoolExecutor | None = None


def _stopper() -> concurrent.futures.ThreadPoolExecutor:
    """The threads that finish stopping Readers: made once and kept, so that a
    closing Reader never waits in the loop for a thread to be started (a new
    thread is waited for until it runs, which on a busy machine takes a while)."""
    global _stopper_pool
    with _stopper_lock:
        if _stopper_pool is None:
            _stopper_pool = concurrent.futures.ThreadPoolExecutor(max_workers=8, thread_name_prefix="creader-aio-stop")
        return _stopper_pool


async def _drain(reader: Reader, idle_seconds: float) -> None:
    """Until nothing sent is queued, the device is closed, or `idle_seconds` pass
    without a frame written."""
    loop = asyncio.get_running_loop()
    written = -1
    while True:
        async with _ProgressWatch.of(reader).wait(loop) as wait:
            stats = reader.stats()
            if not stats["out_queued"] or not stats["connected"]:
                return
            if stats["frames_out"] != written:
                written, idle_until = stats["frames_out"], loop.time() + idle_seconds
            left = idle_until - loop.time()
            if left <= 0:
                return
            await wait(left)


async def send(
    reader: Reader, stream_id: int, seq: int, ts_ns: int, payload: str | bytes | bytearray, *, timeout_ms: int
) -> None:
    """Queue one frame for the device, waiting up to `timeout_ms` ms for room in the
    send queue (Reader.send(..., wait_ms=timeout_ms), awaited). Raises TimeoutError
    with nothing queued when there is no room in time; a cancelled send queues
    nothing."""
    timeout_ms = _timeout_argument("send", timeout_ms)
    await _take_turn()
    try:
        if reader.try_send(stream_id, seq, ts_ns, payload):
            return
    except (TypeError, ValueError) as refused:  # in the words of the call the caller made
        raise type(refused)(str(refused).replace("try_send(): ", "send(): ", 1)) from None
    loop = asyncio.get_running_loop()
    deadline = loop.time() + max(timeout_ms, 0) / 1000
    while True:
        async with _ProgressWatch.of(reader).wait(loop) as wait:
            if reader.try_send(stream_id, seq, ts_ns, payload):
                return
            left = deadline - loop.time()
            if left <= 0:
                raise TimeoutError(f"send: no room in the send queue within {timeout_ms} ms; nothing was queued")
            await wait(left)


async def flush(reader: Reader, timeout_ms: int) -> bool:
    """Wait until every frame sent before the call is written to the device; like
    Reader.flush, awaited. True when it is (at once if nothing is queued); False
    after `timeout_ms` ms, at once while the device is closed, or when frames were
    lost instead (see Reader.stats())."""
    timeout_ms = _timeout_argument("flush", timeout_ms)
    mark = reader._flush_mark()
    loop = asyncio.get_running_loop()
    deadline = loop.time() + max(timeout_ms, 0) / 1000
    while True:
        async with _ProgressWatch.of(reader).wait(loop) as wait:
            state = reader._flush_state(mark)
            if state is not None:
                return state
            left = deadline - loop.time()
            if left <= 0:
                return False
            await wait(left)


async def wait_connected(reader: Reader, timeout_ms: int) -> bool:
    """Wait until the device is open; like Reader.wait_connected, awaited. True
    when it is (at once if it already is), False after `timeout_ms` ms."""
    timeout_ms = _timeout_argument("wait_connected", timeout_ms)
    loop = asyncio.get_running_loop()
    deadline = loop.time() + max(timeout_ms, 0) / 1000
    while True:
        async with _ProgressWatch.of(reader).wait(loop) as wait:
            if reader.wait_connected(0):
                return True
            left = deadline - loop.time()
            if left <= 0:
                return False
            await wait(left)


async def poll_batch(reader: Reader, timeout_ms: int, max_frames: int = 0) -> list[Frame]:
    """Up to `max_frames` (0: all) frames, oldest first, waiting up to `timeout_ms` ms
    for the first one (0 or less: no waiting); like Reader.poll_batch, awaited.
    Returns an empty list on time-out, or at once when the Reader is stopped (or a
    replayed file has ended) and drained. Arguments are refused as Reader.poll_batch
    refuses them: TypeError for what is not an int and for an int out of range."""
    timeout_ms = _timeout_argument("poll_batch", timeout_ms)
    max_frames = int_in_range("poll_batch", "max_frames", max_frames, 0, _UINT64_MAX)
    return await _poll(reader, timeout_ms, lambda: reader.poll_batch(0, max_frames))


async def poll_columns(reader: Reader, timeout_ms: int, max_frames: int = 0) -> FrameColumns:
    """poll_batch as one FrameColumns (Reader.poll_columns, awaited): the same
    frames, order and drop count, with no object per frame; empty on time-out."""
    timeout_ms = _timeout_argument("poll_columns", timeout_ms)
    max_frames = int_in_range("poll_columns", "max_frames", max_frames, 0, _UINT64_MAX)
    return await _poll(reader, timeout_ms, lambda: reader.poll_columns(0, max_frames))


_Taken = TypeVar("_Taken", list[Frame], FrameColumns)


async def _poll(reader: Reader, timeout_ms: int, take: Callable[[], _Taken]) -> _Taken:
    """What `take` (a poll that does not wait) gives once it gives something,
    the Reader is exhausted or `timeout_ms` has passed (empty then), waiting
    for the Reader's descriptor in between."""
    await _take_turn()
    loop = asyncio.get_running_loop()
    deadline = loop.time() + max(timeout_ms, 0) / 1000
    while True:
        taken = take()
        if len(taken) or reader.exhausted():
            return taken
        left = deadline - loop.time()
        if left <= 0:
            return taken
        await _readable(loop, reader.fileno(), left)


async def frames(reader: Reader) -> AsyncIterator[Frame]:
    """Every frame the Reader receives, one at a time, until it is stopped (or a
    replayed file ends) and every frame received before is read. Raises RuntimeError
    if it was never started."""
    loop = asyncio.get_running_loop()
    while True:
        in_a_row = 0
        # Takes one frame per step: a consumer that leaves the loop early
        # leaves the rest in the Reader.
        for frame in reader.frames(timeout_ms=0):
            yield frame
            in_a_row += 1
            if in_a_row % _FRAMES_PER_TURN == 0:
                await asyncio.sleep(0)
        if reader.exhausted():
            return
        await _readable(loop, reader.fileno(), None)


_INT32_MIN, _INT32_MAX, _UINT64_MAX = -(2**31), 2**31 - 1, 2**64 - 1


def _timeout_argument(call: str, value: int) -> int:
    return int_in_range(call, "timeout_ms", value, _INT32_MIN, _INT32_MAX)


async def _take_turn() -> None:
    """Gives the loop a turn if this task has run on calls that never waited for
    longer than _TURN_SECONDS."""
    now = asyncio.get_running_loop().time()
    began = _turn_began.get()
    if now - began < _TURN_SECONDS:
        return
    if began:
        await asyncio.sleep(0)
        now = asyncio.get_running_loop().time()
    _turn_began.set(now)


# add_reader keeps one callback per descriptor and loop, so every coroutine
# waiting on one descriptor in one loop shares a single registration.
_waiters: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, dict[int, set[asyncio.Future[None]]]] = (
    weakref.WeakKeyDictionary()
)


async def _readable(loop: asyncio.AbstractEventLoop, fd: int, timeout: float | None) -> None:
    """Returns when `fd` is readable or `timeout` seconds have passed."""
    per_fd = _waiters.setdefault(loop, {})
    waiting = per_fd.get(fd)
    if waiting is None:
        waiting = per_fd[fd] = set()
        loop.add_reader(fd, _wake_all, loop, fd)
    woken = loop.create_future()
    waiting.add(woken)
    timer = loop.call_later(timeout, _wake, woken) if timeout is not None else None
    try:
        await woken
    finally:
        if timer is not None:
            timer.cancel()
        _forget(loop, fd, woken)
        # The task waited: its next turn begins now.
        _turn_began.set(loop.time())


def _wake(woken: asyncio.Future[None]) -> None:
    if not woken.done():
        woken.set_result(None)


def _wake_all(loop: asyncio.AbstractEventLoop, fd: int) -> None:
    # The descriptor stays readable until someone looks: stop watching it until
    # someone waits again, or the loop would call back on every turn.
    loop.remove_reader(fd)
    for woken in _waiters.get(loop, {}).pop(fd, ()):
        _wake(woken)


def _forget(loop: asyncio.AbstractEventLoop, fd: int, woken: asyncio.Future[None]) -> None:
    per_fd = _waiters.get(loop, {})
    waiting = per_fd.get(fd)
    if waiting is None:
        return
    waiting.discard(woken)
    if not waiting:
        del per_fd[fd]
        loop.remove_reader(fd)


class _ProgressWatch:
    """A Reader's progress descriptor, watched by every event loop that waits
    on that Reader, in any thread.

    Arming the descriptor empties it. Were each waiter to arm it, a loop in one
    thread would empty it before a loop in another had seen it turn readable,
    and that loop would sleep on to its next progress or its deadline. So it is
    armed only once it has fired, and whichever loop sees it fire wakes the
    waiters of every loop: nothing empties it while it holds a wake-up that a
    waiter has not had.

    A waiter registers, arms if need be, tests what it waits for, and only then
    waits; the Reader's I/O thread makes the descriptor readable at progress
    after the arming, so no progress after the test goes unseen.
    """

    _lock = threading.Lock()  # guards every watch, and the table of them
    _of: weakref.WeakKeyDictionary[Reader, _ProgressWatch] = weakref.WeakKeyDictionary()

    def __init__(self, reader: Reader, fd: int):
        self._reader = weakref.ref(reader)
        self.fd = fd
        self.armed = False  # armed and not yet seen to fire: a wake-up is on its way
        self.waiting: dict[asyncio.AbstractEventLoop, set[asyncio.Future[None]]] = {}

    @classmethod
    def of(cls, reader: Reader) -> _ProgressWatch:
        fd = reader._progress_fd()
        with cls._lock:
            watch = cls._of.get(reader)
            if watch is None or watch.fd != fd:
                watch = cls._of[reader] = cls(reader, fd)
            return watch

    @contextlib.asynccontextmanager
    async def wait(self, loop: asyncio.AbstractEventLoop) -> AsyncIterator[Callable[[float], Awaitable[None]]]:
        """Registers a waiter of `loop` and arms the descriptor if need be; the
        body tests what it waits for, then awaits the callable given (a time-out
        in seconds) until progress or the time-out. Leaving unregisters."""
        woken = loop.create_future()
        with self._lock:
            waiting = self.waiting.get(loop)
            if waiting is None:
                waiting = self.waiting[loop] = set()
                loop.add_reader(self.fd, self._fired, loop)
            waiting.add(woken)
            try:
                if not self.armed:
                    reader = self._reader()
                    if reader is not None:
                        reader._arm_progress()
                        self.armed = True
            except BaseException:
                self._forget(loop, woken)
                raise

        async def until_woken(timeout: float) -> None:
            timer = loop.call_later(timeout, _wake, woken)
            try:
                await woken
            finally:
                timer.cancel()
                # The task waited: its next turn begins now.
                _turn_began.set(loop.time())

        try:
            yield until_woken
        finally:
            with self._lock:
                self._forget(loop, woken)

    def _forget(self, loop: asyncio.AbstractEventLoop, woken: asyncio.Future[None]) -> None:
        """Caller holds _lock and runs in `loop`."""
        waiting = self.waiting.get(loop)
        if waiting is None:
            return
        waiting.discard(woken)
        if not waiting:
            del self.waiting[loop]
            loop.remove_reader(self.fd)

    def _fired(self, loop: asyncio.AbstractEventLoop) -> None:
        """The descriptor looked readable to `loop`: wake every loop's waiters."""
        if not _readable_now(self.fd):
            return  # emptied by a re-arming since: that waiter tested after it
        with self._lock:
            # It stays readable until someone arms it again: stop watching it
            # here until someone waits again, or the loop would call back on
            # every turn.
            waiting_here = self.waiting.pop(loop, set())
            loop.remove_reader(self.fd)
            self.armed = False
            for other, waiting in self.waiting.items():
                for woken in waiting:
                    try:
                        other.call_soon_threadsafe(_wake, woken)
                    except RuntimeError:  # that loop is closed: its waiters are gone
                        break
        # This loop's waiters, unregistered above, are woken here.
        for woken in waiting_here:
            _wake(woken)


def _readable_now(fd: int) -> bool:
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    return bool(poller.poll(0))
