"""`creader play`: a capture played as a device, paced as it was recorded.

Without DEVICE the capture is played by a VirtualDevice, whose path is the
first line of standard output: an application opens that path as it would the
board. Playing starts when an application opens it and ends when, everything
played, the application closes it (or at Ctrl-C). Given a DEVICE (a serial
port whose other end runs the application), the capture is sent to it
through a Reader instead.

Frames go out as they arrived when the capture has its receive-time index
(as `record` keeps it), else as their timestamps spaced them, divided by
--speed; with --speed 0, as fast as the application takes them. Either way nothing is
dropped: the player waits while the device has no room. Frames that fail
their checks in the capture are not played (the summary counts them).
"""

from __future__ import annotations

import itertools
import os
import sys
import time
from collections.abc import Iterator
from typing import TextIO

import _creader

from creader import capture, live, pacing
from creader.errors import EXIT_INTERRUPTED, CommandError
from creader.testing import VirtualDevice

# How long one wait for room lasts before the player looks again whether
# the application is still there.
_ROOM_WAIT_MS = 100


class _VirtualSink:
    """Plays into a VirtualDevice; the application is whoever opens its path."""

    def __init__(self, device: VirtualDevice):
        self._device = device

    def wait_ready(self) -> None:
        self._device.wait_opened()

    def emit(self, frame: capture.TimedFrame) -> bool:
        """False when the application has closed the device."""
        encoded = _creader.encode(frame.stream_id, frame.seq, frame.ts_ns, frame.payload)
        while self._device.opened:
            try:
                self._device.write(encoded, timeout_ms=_ROOM_WAIT_MS)
                return True
            except TimeoutError:
                continue
        return False

    def finish(self) -> None:
        """Stays plugged in until the application has closed the device."""
        self._device.flush()
        while self._device.opened:
            time.sleep(0.05)


class _ReaderSink:
    """Plays into a serial device through a Reader."""

    def __init__(self, reader: _creader.Reader):
        self._reader = reader

    def wait_ready(self) -> None:
        while not self._reader.wait_connected(1000):
            pass

    def emit(self, frame: capture.TimedFrame) -> bool:
        while True:
            try:
                self._reader.send(frame.stream_id, frame.seq, frame.ts_ns, frame.payload, wait_ms=_ROOM_WAIT_MS)
                return True
            except TimeoutError:
                continue

    def finish(self) -> None:
        self._reader.flush(5000)


def run(capture_path: str, device: str | None, speed: float, out: TextIO | None = None) -> int:
    out = out or sys.stdout
    pacing.check_speed(speed)
    if device is not None:
        live.check_device(device)
        if os.path.isfile(device):
            raise CommandError(f"{device}: is a regular file, not a serial device")
    name = capture.capture_name(capture_path)
    summary = capture.Summary()
    with capture.Capture.open(capture_path) as source:
        frames = source.timed_frames(summary)
        first = next(frames, None)
        if first is None:
            raise CommandError(f"{name}: no frames in it to play")
        by_arrival = first.rx_ns is not None
        timed = timed_pairs(itertools.chain([first], frames), by_arrival=by_arrival)
        paced_by = "receive times" if by_arrival else "timestamps"
        if device is None:
            with VirtualDevice() as virtual:
                return _play(_VirtualSink(virtual), virtual.path, timed, speed, paced_by, summary, out)
        with _creader.Reader(device) as reader:
            announce = f"playing {name} into {device} at speed {speed:g}"
            return _play(_ReaderSink(reader), announce, timed, speed, paced_by, summary, out)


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
    speed: float,
    paced_by: str,
    summary: capture.Summary,
    out: TextIO,
) -> int:
    played = 0
    start = 0.0
    status = 0
    left = False
    try:
        # Printed inside the try: a Ctrl-C right after it still ends in a summary.
        print(announce, file=out, flush=True)
        sink.wait_ready()
        start = time.monotonic()
        for frame in pacing.paced(timed, speed):
            if not sink.emit(frame):
                left = True
                break
            played += 1
        elapsed = time.monotonic() - start
        if not left:
            sink.finish()
    except KeyboardInterrupt:
        elapsed = time.monotonic() - start if start else 0.0
        status = EXIT_INTERRUPTED
    line = f"played {played} frames in {elapsed:.3f} s at speed {speed:g}"
    if speed:
        line += f" by their {paced_by}"
    if summary.bad_chunks:
        line += f"; {summary.bad_chunks} bad chunk{'s' if summary.bad_chunks != 1 else ''} of the capture left out"
    if left:
        line += "; the application closed the device before the end"
    elif status:
        line += "; interrupted"
    print(line, file=out, flush=True)
    return status
