"""Pacing a recorded stream of frames: each frame handed on when its time has
come, as the recording's own times space them, divided by a speed.

    for frame in paced(frame_times(frames), speed=1.0):
        emit(frame)

The times are the frames' own timestamps (frame_times), or, for a capture
that kept the host's receive time of each frame, those (receive_times),
which pace a recording as it arrived rather than as the peer stamped it.

The decisions are made by a Schedule, which is given the time rather than
reading a clock: a gap longer than `max_gap_s` (after the speed) is shortened
to it, so a capture whose stamps lie years apart plays in seconds, not years.
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable, Iterable, Iterator
from typing import Protocol, TypeVar

T = TypeVar("T")

# Slower than a thousandth of the recorded pace is no pace anyone plays at:
# a second of recording would take over a quarter of an hour.
MIN_SPEED = 1e-3
# The default bound on one gap between frames, in seconds as played.
DEFAULT_MAX_GAP_S = 10.0
# Above this a bound is no bound (a week): it still keeps every wait finite.
MAX_MAX_GAP_S = 7 * 24 * 3600.0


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
    """`speed` if it is a speed: 0 (no pacing), or finite and at least
    MIN_SPEED. ValueError otherwise."""
    if not (speed == 0 or (math.isfinite(speed) and speed >= MIN_SPEED)):
        raise ValueError(f"{speed} is not a speed (0, or a number from {MIN_SPEED:g})")
    return speed


def check_max_gap(max_gap_s: float) -> float:
    """`max_gap_s` if it bounds a gap: more than 0 and at most MAX_MAX_GAP_S
    seconds. ValueError otherwise."""
    if not (0 < max_gap_s <= MAX_MAX_GAP_S):
        raise ValueError(f"{max_gap_s} is not a longest gap (seconds, more than 0 and at most {MAX_MAX_GAP_S:g})")
    return max_gap_s


class Schedule:
    """When each item of a recording is due, in seconds on the caller's clock.

    The first item is due when it is asked about; each later one as long after
    the one before it as the recording spaces them, divided by `speed` (0: at
    once), but never more than `max_gap_s` after it: a longer gap is shortened
    to that and counted in `shortened`. A time earlier than one before it does
    not go back: its item is due with that one."""

    def __init__(self, speed: float, max_gap_s: float = DEFAULT_MAX_GAP_S):
        self.speed = check_speed(speed)
        self.max_gap_s = check_max_gap(max_gap_s)
        self.shortened = 0
        self._latest_ns: int | None = None
        self._latest_due = 0.0

    def due(self, time_ns: int, now: float) -> float:
        """When the item recorded at `time_ns` is due, the next item asked
        about being asked at `now`."""
        if self._latest_ns is None:
            self._latest_ns, self._latest_due = time_ns, now
        elif time_ns > self._latest_ns:
            # Each gap on its own, from the integer nanoseconds: no stamp,
            # however far off, overflows, and a shortened gap moves every
            # later item by the same amount.
            gap_s = (time_ns - self._latest_ns) / 1e9 / self.speed if self.speed else 0.0
            if gap_s > self.max_gap_s:
                gap_s = self.max_gap_s
                self.shortened += 1
            self._latest_ns = time_ns
            self._latest_due += gap_s
        return self._latest_due


def paced(
    timed: Iterable[tuple[int, T]],
    speed: float,
    *,
    max_gap_s: float = DEFAULT_MAX_GAP_S,
    clock: Callable[[], float] = time.monotonic,
    sleep: Callable[[float], None] = time.sleep,
) -> Iterator[T]:
    """Each item of `timed` ((time_ns, item) pairs) when its Schedule says it is
    due; the clock starts when the first item is asked for."""
    schedule = Schedule(speed, max_gap_s)
    for time_ns, item in timed:
        wait = schedule.due(time_ns, clock()) - clock()
        if wait > 0:
            sleep(wait)
        yield item
