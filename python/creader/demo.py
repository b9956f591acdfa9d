"""Live demonstration: read a link through _creader.Reader and show what flows.

With no device, a pty pair stands in for the USB gadget: a simulated peer on
the master side streams telemetry on a few streams at steady rates and answers
pings, while the Reader reads the slave side exactly as it would read
/dev/ttyGS0. Given a device path, the Reader reads that device instead.
"""

from __future__ import annotations

import dataclasses
import os
import select
import sys
import threading
import time
from typing import TextIO

import _creader

from creader import live
from creader.live import PING_STREAM, PONG_STREAM
from creader.monitor import check_device, report_silence
from creader.ptys import open_raw_pty


@dataclasses.dataclass(frozen=True)
class SimulatedStream:
    stream_id: int
    name: str
    rate_hz: float
    payload_bytes: int


SIMULATED_STREAMS = (
    SimulatedStream(1, "imu", 500, 48),
    SimulatedStream(2, "gps", 10, 96),
    SimulatedStream(3, "camera", 30, 4000),
)


class SimulatedPeer(threading.Thread):
    """The far end of the link: streams frames on a schedule, answers pings."""

    def __init__(self, master_fd: int, streams: tuple[SimulatedStream, ...] = SIMULATED_STREAMS):
        super().__init__(name="simulated-peer", daemon=True)
        self._fd = master_fd
        self._streams = streams
        self._stopping = threading.Event()
        self._pending = b""

    def stop(self) -> None:
        self._stopping.set()
        self.join()

    def run(self) -> None:
        start = time.monotonic()
        sent = {s.stream_id: 0 for s in self._streams}
        payloads = {s.stream_id: os.urandom(s.payload_bytes) for s in self._streams}
        while not self._stopping.is_set():
            elapsed = time.monotonic() - start
            out = bytearray()
            for s in self._streams:
                due = int(elapsed * s.rate_hz)
                while sent[s.stream_id] < due:
                    seq = sent[s.stream_id]
                    out += _creader.encode(s.stream_id, seq, time.monotonic_ns(), payloads[s.stream_id])
                    sent[s.stream_id] += 1
            out += self._answer_pings()
            if out:
                self._write(bytes(out))
            self._stopping.wait(0.005)

    def _answer_pings(self) -> bytes:
        replies = b""
        while select.select([self._fd], [], [], 0)[0]:
            try:
                data = os.read(self._fd, 65536)
            except OSError:
                return replies
            frames, used = _creader.deframe(self._pending + data)
            self._pending = (self._pending + data)[used:]
            for f in frames:
                if f.stream_id == PING_STREAM:
                    replies += _creader.encode(PONG_STREAM, f.seq, f.ts_ns, bytes(f.payload))
        return replies

    def _write(self, data: bytes) -> None:
        view = memoryview(data)
        while view and not self._stopping.is_set():
            if select.select([], [self._fd], [], 0.1)[1]:
                view = view[os.write(self._fd, view) :]


def run(device: str | None, seconds: float, out: TextIO | None = None) -> int:
    out = out or sys.stdout
    peer = None
    master = slave = None
    if device is None:
        master, slave, device = open_raw_pty()
        peer = SimulatedPeer(master)
        print(f"simulated peer on a pty; Reader reads {device}", file=out)
    else:
        check_device(device)
        print(f"Reader reads {device}", file=out)

    reader = _creader.Reader(device)
    reader.start()
    if slave is not None:
        os.close(slave)  # the Reader holds its own descriptor
    if peer is not None:
        peer.start()
    try:
        view = live.watch(reader, seconds, out, ping=True, one_way_latency=peer is not None)
    finally:
        if peer is not None and master is not None:
            peer.stop()
            os.close(master)
    return report_silence(device, view, seconds)
