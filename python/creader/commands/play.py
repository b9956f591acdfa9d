"""`creader play`: a capture played as a device, paced as it was recorded.

Without DEVICE the capture is played by a VirtualDevice, whose path is the
first line of standard output: an application opens that path as it would the
board. Playing starts when an application opens it and ends when, everything
played, the application closes it (or at Ctrl-C). Given a DEVICE (a serial
port whose other end runs the application), the capture is sent to it
through a Reader instead.

Frames go out as they arrived when the capture has its receive-time index
(as `record` keeps it), else as their timestamps spaced them, divided by
--speed; with --speed 0, as fast as the application takes them. A gap longer
than --max-gap seconds (as played) is shortened to it. Nothing is dropped:
the player waits while the device has no room, and a frame counts as played
once it is written into the device. What could not be played (the
application left, or a device took nothing for GIVE_UP_S seconds) is counted
and the exit status is 1. Frames that fail their checks in the capture are
not played (the summary counts them).
"""

from __future__ import annotations

import collections
import itertools
import os
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from types import FrameType
from typing import TextIO

import _creader

from creader import capture, live, pacing
from creader.errors import EXIT_INTERRUPTED, CommandError
from creader.testing import VirtualDevice

# How long one wait lasts before the player looks again whether the
# application is still there (or the device still takes bytes).
_STEP_S = 0.1
_STEP_MS = int(_STEP_S * 1000)
# A device that takes no frame for this long is given up on: waiting longer
# would hang the player on a port nobody reads.
GIVE_UP_S = 10.0
# Frames emitted into a VirtualDevice between two looks at what it wrote.
_CONFIRM_EVERY = 4096
EXIT_NOT_ALL_PLAYED = 1


class _Signalled(BaseException):
    """SIGTERM or SIGHUP arrived: the play ends as at Ctrl-C."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


class _EndingSignals:
    """While in force, SIGTERM and SIGHUP raise _Signalled in the main thread
    (the native waits check for signals, so they end too), once. After hold(),
    these and Ctrl-C are only noted in `held`, so closing the device is never
    cut short (its directory and link left behind)."""

    SIGNALS = (signal.SIGTERM, signal.SIGHUP)

    def __init__(self) -> None:
        self._previous: dict[int, Callable[[int, FrameType | None], object] | int | None] = {}
        self._raised = False
        self.held: int | None = None

    def __enter__(self) -> _EndingSignals:
        for signum in self.SIGNALS:
            self._install(signum, self._raise)
        return self

    def __exit__(self, *exc: object) -> None:
        for signum, previous in self._previous.items():
            signal.signal(signum, previous)

    def hold(self) -> None:
        for signum in (signal.SIGINT, *self.SIGNALS):
            self._install(signum, self._hold)

    def _install(self, signum: int, handler: Callable[[int, FrameType | None], None]) -> None:
        # Handlers can only be set from the main thread; elsewhere the
        # signals keep whatever the program chose.
        if threading.current_thread() is threading.main_thread():
            previous = signal.signal(signum, handler)
            self._previous.setdefault(signum, previous)

    def _raise(self, signum: int, frame: FrameType | None) -> None:
        if not self._raised:
            self._raised = True
            raise _Signalled(signum)

    def _hold(self, signum: int, frame: FrameType | None) -> None:
        if self.held is None:
            self.held = signum


class _WrittenFrames:
    """Which emitted frames a byte count written so far covers wholly."""

    def __init__(self) -> None:
        self._ends: collections.deque[int] = collections.deque()
        self._emitted_bytes = 0
        self.emitted = 0
        self.frames = 0

    def emit(self, size: int) -> None:
        self._emitted_bytes += size
        self._ends.append(self._emitted_bytes)
        self.emitted += 1

    def retract(self, size: int) -> None:
        """Takes back the last emit: its frame was not queued after all."""
        self._ends.pop()
        self._emitted_bytes -= size
        self.emitted -= 1

    @property
    def unconfirmed(self) -> int:
        """Frames emitted that no byte count has yet covered."""
        return len(self._ends)

    def written(self, byte_count: int) -> int:
        """The frames `byte_count` (a count that only grows) covers wholly."""
        while self._ends and self._ends[0] <= byte_count:
            self._ends.popleft()
            self.frames += 1
        return self.frames


class _VirtualSink:
    """Plays into a VirtualDevice; the application is whoever opens its path.
    A frame is played once the device has written it into the pty."""

    def __init__(self, device: VirtualDevice):
        self._device = device
        self._written = _WrittenFrames()
        self._left_at: int | None = None  # bytes written when the application was seen gone
        self.why = "the application closed the device before the end"  # when a step fails

    @property
    def path(self) -> str:
        return self._device.path

    def __enter__(self) -> _VirtualSink:
        return self

    def __exit__(self, *exc: object) -> None:
        self._device.close()
        if self._left_at is None:
            self._left_at = self._device.stats()["bytes_written"]

    def wait_ready(self) -> None:
        self._device.wait_opened()

    def _present(self) -> bool:
        if self._device.opened:
            return True
        if self._left_at is None:
            # Counted now: the device goes on writing into the pty for a next
            # holder, but nobody takes those bytes.
            self._left_at = self._device.stats()["bytes_written"]
        return False

    def wait_until(self, due: float) -> bool:
        """False when the application left before `due` (monotonic seconds)."""
        while (left := due - time.monotonic()) > 0:
            if not self._present():
                return False
            time.sleep(min(left, _STEP_S))
        return self._present()

    def emit(self, frame: capture.TimedFrame) -> bool:
        """False when the application has closed the device."""
        encoded = _creader.encode(frame.stream_id, frame.seq, frame.ts_ns, frame.payload)
        while self._present():
            # Counted before the write: a signal raised just after the write
            # queued the frame must not leave it out of what was played. The
            # byte count written decides whether it was.
            self._written.emit(len(encoded))
            try:
                self._device.write(encoded, timeout_ms=_STEP_MS)
            except TimeoutError:  # nothing was queued
                self._written.retract(len(encoded))
                continue
            if self._written.unconfirmed >= _CONFIRM_EVERY:
                # Keeps the ends held to what the device has queued, not the whole capture.
                self._written.written(self._device.stats()["bytes_written"])
            return True
        return False

    def finish(self) -> bool:
        """Stays plugged in until the application has closed the device; True
        when everything was written before it did."""
        while self._present():
            if self._device.flush(_STEP_MS):
                break
        while self._present():
            time.sleep(_STEP_S)
        return self.played() == self._written.emitted

    def played(self) -> int:
        """Frames written into the device while the application held it open."""
        written = self._left_at if self._left_at is not None else self._device.stats()["bytes_written"]
        return self._written.written(written)


class _ReaderSink:
    """Plays into a serial device through a Reader. A frame is played once
    the Reader has written it into the device (its frames_out)."""

    def __init__(self, reader: _creader.Reader, give_up_s: float = GIVE_UP_S):
        self._reader = reader
        self._give_up_s = give_up_s
        self._clock = time.monotonic
        self._frames_out = 0
        self._progress_at = self._clock()
        self.why = f"the device took nothing for {give_up_s:g} s"  # when emit or finish fails

    def __enter__(self) -> _ReaderSink:
        self._reader.start()
        return self

    def __exit__(self, *exc: object) -> None:
        # Writes out what the device still takes, within the Reader's own
        # limits; frames_out is final from here on.
        self._reader.stop()

    def wait_ready(self) -> None:
        while not self._reader.wait_connected(1000):
            pass
        self._progress_at = self._clock()

    def wait_until(self, due: float) -> bool:
        while (left := due - time.monotonic()) > 0:
            time.sleep(min(left, _STEP_S))
            self._taking()  # a gap spent idle does not count against the device
        return True

    def _taking(self) -> bool:
        """False once frames have waited the give-up time with none taken."""
        stats = self._reader.stats()
        now = self._clock()
        # Nothing waiting (a long gap in the capture) is no sign of a dead device.
        if stats["frames_out"] != self._frames_out or stats["out_queued"] == 0:
            self._frames_out, self._progress_at = stats["frames_out"], now
        return now - self._progress_at < self._give_up_s

    def emit(self, frame: capture.TimedFrame) -> bool:
        """False when the device has long taken nothing and is given up (`why`)."""
        while True:
            try:
                self._reader.send(frame.stream_id, frame.seq, frame.ts_ns, frame.payload, wait_ms=_STEP_MS)
                return True
            except TimeoutError:
                if not self._taking():
                    return False

    def finish(self) -> bool:
        """Waits while the device takes what was sent; False when it stopped
        taking it, or frames were lost with the link."""
        while not self._reader.flush(_STEP_MS):
            if self._reader.stats()["out_queued"] == 0:
                self.why = "the link to the device was lost with frames in it"
                return False
            if not self._taking():
                return False
        return True

    def played(self) -> int:
        return self._reader.stats()["frames_out"]


@dataclass
class _Outcome:
    status: int = 0
    elapsed: float = 0.0
    ended: str = ""  # why playing stopped before the end, "" when it did not
    rest: int | None = None  # frames the capture held past the last one emitted, when known
    emitted: int = 0
    not_played: int = 0  # of all the capture's good frames, once the device's count is final


def run(
    capture_path: str,
    device: str | None,
    speed: float,
    out: TextIO | None = None,
    max_gap_s: float = pacing.DEFAULT_MAX_GAP_S,
    give_up_s: float = GIVE_UP_S,
) -> int:
    """Plays `capture_path` into `device` (None: a VirtualDevice, its path the
    first line of `out`), then prints one summary line. The exit status: 0
    when every good frame of the capture was played; 1 when some could not be
    (counted in the line); 128 + the signal at Ctrl-C, SIGTERM or SIGHUP."""
    out = out or sys.stdout
    pacing.check_speed(speed)
    pacing.check_max_gap(max_gap_s)
    if device is not None:
        live.check_device(device)
        if os.path.isfile(device):
            raise CommandError(f"{device}: is a regular file, not a serial device")
    name = capture.capture_name(capture_path)
    summary = capture.Summary()
    with _EndingSignals() as signals:
        try:
            with capture.Capture.open(capture_path) as source:
                frames = source.timed_frames(summary)
                first = next(frames, None)
                if first is None:
                    raise CommandError(f"{name}: no frames in it to play")
                by_arrival = first.rx_ns is not None
                timed = timed_pairs(itertools.chain([first], frames), by_arrival=by_arrival)
                paced_by = "receive times" if by_arrival else "timestamps"
                schedule = pacing.Schedule(speed, max_gap_s)
                sink: _VirtualSink | _ReaderSink
                if device is None:
                    sink = _VirtualSink(VirtualDevice())
                    announce = sink.path
                else:
                    sink = _ReaderSink(_creader.Reader(device), give_up_s)
                    announce = f"playing {name} into {device} at speed {speed:g}"
                with sink:
                    outcome = _play(sink, announce, timed, schedule, out)
                    signals.hold()
                # Only now, the device closed, is what it played final.
                played = sink.played()
        except _Signalled as signalled:  # before playing began: nothing to sum up
            return 128 + signalled.signum
    if outcome.rest is not None and not outcome.status:
        # The device's own count decides, whatever the waits said.
        outcome.not_played = outcome.emitted + outcome.rest - played
        if not outcome.not_played:
            outcome.ended = ""
        elif not outcome.ended:
            outcome.ended = "frames were lost on the way to the device"
        outcome.status = EXIT_NOT_ALL_PLAYED if outcome.not_played else 0
    if signals.held is not None and not outcome.status:
        outcome.status = 128 + signals.held
        outcome.ended = _ended_by(signals.held)
    line = _summary_line(played, outcome, schedule, paced_by, summary)
    try:
        print(line, file=out, flush=True)
    except BrokenPipeError:
        # Whoever read the path (`| head -1`) has gone: the summary goes where
        # it can still be read, and the status says what was played either way.
        print(line, file=sys.stderr, flush=True)
    return outcome.status


def timed_pairs(
    frames: Iterator[capture.TimedFrame], *, by_arrival: bool
) -> Iterator[tuple[int, capture.TimedFrame]]:
    """The times to pace by: the host's receive times where the capture kept
    them (its first frame has one), the frames' own timestamps otherwise."""
    return pacing.receive_times(frames) if by_arrival else pacing.frame_times(frames)


def _play(
    sink: _VirtualSink | _ReaderSink,
    announce: str,
    timed: Iterator[tuple[int, capture.TimedFrame]],
    schedule: pacing.Schedule,
    out: TextIO,
) -> _Outcome:
    outcome = _Outcome()
    start = 0.0
    try:
        # Printed inside the try: a signal right after it still ends in a summary.
        print(announce, file=out, flush=True)
        sink.wait_ready()
        start = time.monotonic()
        for time_ns, frame in timed:
            if not (sink.wait_until(schedule.due(time_ns, time.monotonic())) and sink.emit(frame)):
                outcome.ended = sink.why
                outcome.rest = 1 + sum(1 for _ in timed)  # this frame and those after it
                break
            outcome.emitted += 1
        else:
            outcome.rest = 0
            if not sink.finish():
                outcome.ended = sink.why
        outcome.elapsed = time.monotonic() - start
    except KeyboardInterrupt:
        outcome.status, outcome.ended = EXIT_INTERRUPTED, _ended_by(signal.SIGINT)
    except _Signalled as signalled:
        outcome.status, outcome.ended = 128 + signalled.signum, _ended_by(signalled.signum)
    if outcome.status:
        outcome.elapsed = time.monotonic() - start if start else 0.0
    return outcome


def _ended_by(signum: int) -> str:
    return "interrupted" if signum == signal.SIGINT else f"ended by {signal.Signals(signum).name}"


def _summary_line(
    played: int, outcome: _Outcome, schedule: pacing.Schedule, paced_by: str, summary: capture.Summary
) -> str:
    line = f"played {played} frames in {outcome.elapsed:.3f} s at speed {schedule.speed:g}"
    if schedule.speed:
        line += f" by their {paced_by}"
    if summary.bad_chunks:
        line += f"; {summary.bad_chunks} bad chunk{'s' if summary.bad_chunks != 1 else ''} of the capture left out"
    if schedule.shortened:
        gaps = f"{schedule.shortened} gap{'s' if schedule.shortened != 1 else ''}"
        line += f"; {gaps} longer than {schedule.max_gap_s:g} s shortened to it (--max-gap)"
    if outcome.ended:
        line += f"; {outcome.ended}"
        if outcome.not_played:
            line += f": {outcome.not_played} frames not played"
    return line
