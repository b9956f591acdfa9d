"""asyncio access to a started Reader.

    with Reader("/dev/ttyACM0") as reader:
        async for frame in aio.frames(reader):
            ...
        batch = await aio.poll_batch(reader, 500)

Both wait on Reader.fileno() through the running loop's add_reader: no thread
per call, and the event loop never blocks. Frames are only taken from the
Reader between awaits, so cancelling a waiting call loses nothing.
"""

from __future__ import annotations

import asyncio
import operator
import weakref
from collections.abc import AsyncIterator

from _creader import Frame, Reader

__all__ = ["frames", "poll_batch"]

# Frames handed out in a row before the loop gets a turn: a peer that never
# pauses must not starve the loop's other tasks.
_FRAMES_PER_TURN = 256


async def poll_batch(reader: Reader, timeout_ms: int, max_frames: int = 0) -> list[Frame]:
    """Up to `max_frames` (0: all) frames, oldest first, waiting up to `timeout_ms` ms
    for the first one (0 or less: no waiting); like Reader.poll_batch, awaited.
    Returns an empty list on time-out, or at once when the Reader is stopped (or a
    replayed file has ended) and drained. Arguments are refused as Reader.poll_batch
    refuses them: TypeError for what is not an int and for an int out of range."""
    timeout_ms = _int_argument("timeout_ms", timeout_ms, -(2**31), 2**31 - 1)
    max_frames = _int_argument("max_frames", max_frames, 0, 2**64 - 1)
    loop = asyncio.get_running_loop()
    deadline = loop.time() + max(timeout_ms, 0) / 1000
    while True:
        batch = reader.poll_batch(0, max_frames)
        if batch or reader.exhausted():
            return batch
        left = deadline - loop.time()
        if left <= 0:
            return []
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


def _int_argument(name: str, value: int, low: int, high: int) -> int:
    """`value` as an int, refused as the Reader's own methods refuse it: TypeError
    for what is not an int (a float, a str) and for an int out of [low, high]."""
    try:
        value = operator.index(value)
    except Exception as error:  # what is no int, or an __index__ that raised
        raise TypeError(f"poll_batch(): {name} must be an int, not {type(value).__name__}") from error
    if not low <= value <= high:
        raise TypeError(f"poll_batch(): {name} must be an int from {low} to {high}, not {value}")
    return value


# add_reader keeps one callback per descriptor and loop, so every coroutine
# waiting on one Reader in one loop shares a single registration.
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


def _wake(woken: asyncio.Future[None]) -> None:
    if not woken.done():
        woken.set_result(None)


def _wake_all(loop: asyncio.AbstractEventLoop, fd: int) -> None:
    # The descriptor stays readable while frames wait: stop watching it until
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
