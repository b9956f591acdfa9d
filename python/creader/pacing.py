"""Pacing a recorded stream of frames: each frame handed on when its time has
come, as the recording's own times space them, times a speed.

    for frame in paced(frame_times(frames), speed=1.0):
        emit(frame)

The times are the frames' own timestamps (frame_times), or, for a capture
that kept the host's receive time of each frame, those (receive_times),
which pace a recording as it arrived rather than as the peer stamped it.
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable, Iterable, Iterator
from typing import Protocol, TypeVar

T = TypeVar("T")


class Stamped(Protocol):
    @property
    def ts_ns(self) -> int: ...


class Received(Protocol):
    @property
    def rx_ns(self) -> int | None: ...


F = TypeVar("F", bound=Stamped)
R = TypeVar("R", bound=Received)


def frame_times(frames: Iterable[F]) -> Iterator[tuple[int, F]]:
    """(time_ns, frame) by the frames' own timestamps."""
    for frame in frames:
        yield frame.ts_ns, frame


def receive_times(frames: Iterable[R]) -> Iterator[tuple[int, R]]:
    """(time_ns, frame) by the host's receive times. A frame without one (past
    the end of a capture's index) goes with the last time known, so at once."""
    latest_ns = 0
    for frame in frames:
        if frame.rx_ns is not None:
            latest_ns = frame.rx_ns
        yield latest_ns, frame


def check_speed(speed: float) -> float:
    """`speed` if it is a speed: finite and not negative (0: no pacing). ValueError otherwise."""
    if not (math.isfinite(speed) and speed >= 0):
        raise ValueError(f"{speed} is not a speed (a finite number, 0 or more)")
    return speed


def paced(
    timed: Iterable[tuple[int, T]],
    speed: float,
    *,
    clock: Callable[[], float] = time.monotonic,
    sleep: Callable[[float], None] = time.sleep,
) -> Iterator[T]:
    """Each item of `timed` ((time_ns, item) pairs) when its time has come: as long
    after the first as its time is after the first's, divided by `speed`; with
    speed 0, at once. The clock starts when the first item is asked for. A time
    earlier than one before it does not go back: its item follows at once."""
    check_speed(speed)
    start: float | None = None
    first_ns = latest_ns = 0
    for time_ns, item in timed:
        if start is None:
            start, first_ns, latest_ns = clock(), time_ns, time_ns
        elif speed:
            latest_ns = max(latest_ns, time_ns)
            due = start + (latest_ns - first_ns) / 1e9 / speed
            wait = due - clock()
            if wait > 0:
                sleep(wait)
        yield item
