"""A simulated far end of the link on a VirtualDevice: it streams telemetry on a
few streams at steady rates and answers pings, while a Reader reads the device's
path exactly as it would read /dev/ttyGS0.

Its telemetry is protobuf, the messages of the shipped schema map
(data/schemas/telemetry.toml): an IMU on stream 1, a GNSS receiver on 2 and a
battery on 4; stream 3 carries a camera's raw chunks, which no map names.
Each frame is stamped with the wall clock, nanoseconds since the Unix epoch
(time.time_ns()), as a board's header timestamp is.

    with SimulatedLink() as link:
        with _creader.Reader(link.path) as reader:
            link.start()
            ...
"""

from __future__ import annotations

import dataclasses
import random
import threading
import time
from collections.abc import Callable

import _creader

from creader import telemetry_payloads
from creader.live import PING_STREAM, PONG_STREAM
from creader.testing import VirtualDevice

# How long the peer waits for room before it gives a batch up: a Reader that
# stops reading for good must not hold the peer (and its stop()) forever.
_WRITE_PATIENCE_MS = 100


# A payload from the seconds since the peer started and the peer's own random source.
Payload = Callable[[float, random.Random], bytes]
CAMERA_CHUNK_BYTES = 4000


def camera_chunk(t_s: float, rng: random.Random) -> bytes:
    return rng.randbytes(CAMERA_CHUNK_BYTES)


@dataclasses.dataclass(frozen=True)
class SimulatedStream:
    stream_id: int
    name: str
    rate_hz: float
    payload: Payload


SIMULATED_STREAMS = (
    SimulatedStream(1, "imu", 500, telemetry_payloads.imu),
    SimulatedStream(2, "gps", 10, telemetry_payloads.gps),
    SimulatedStream(3, "camera", 30, camera_chunk),
    SimulatedStream(4, "battery", 10, telemetry_payloads.battery),
)


class SimulatedPeer(threading.Thread):
    """The far end of the link: streams frames on a schedule into `device`, answers
    each ping (stream 100) on stream 101 with its seq and timestamp.
    start() and stop() from one thread; the peer runs on its own."""

    def __init__(
        self, device: VirtualDevice, streams: tuple[SimulatedStream, ...] = SIMULATED_STREAMS, seed: int | None = None
    ):
        super().__init__(name="simulated-peer", daemon=True)
        self._device = device
        self._streams = streams
        self._rng = random.Random(seed)
        self._stopping = threading.Event()

    def stop(self) -> None:
        self._stopping.set()
        if self.is_alive():
            self.join()

    def run(self) -> None:
        start = time.monotonic()
        sent = {s.stream_id: 0 for s in self._streams}
        while not self._stopping.is_set():
            elapsed = time.monotonic() - start
            out = bytearray()
            for s in self._streams:
                due = int(elapsed * s.rate_hz)
                while sent[s.stream_id] < due:
                    seq = sent[s.stream_id]
                    payload = s.payload(seq / s.rate_hz, self._rng)
                    out += _creader.encode(s.stream_id, seq, time.time_ns(), payload)
                    sent[s.stream_id] += 1
            out += self._answer_pings()
            if out:
                try:
                    self._device.write(out, timeout_ms=_WRITE_PATIENCE_MS)
                except TimeoutError:
                    pass  # nobody reads: these frames are lost, as a real peer's would be
            self._stopping.wait(0.005)

    def _answer_pings(self) -> bytes:
        replies = b""
        for f in self._device.frames(0):
            if f.stream_id == PING_STREAM:
                replies += _creader.encode(PONG_STREAM, f.seq, f.ts_ns, bytes(f.payload))
        return replies


class SimulatedLink:
    """A VirtualDevice with a SimulatedPeer playing it; `path` is the device to read.
    Enter it, open the Reader on `path`, then start() the peer; leaving stops the
    peer and closes the device. Used from one thread."""

    def __init__(self, streams: tuple[SimulatedStream, ...] = SIMULATED_STREAMS):
        self.device = VirtualDevice()
        self.path = self.device.path
        self.peer = SimulatedPeer(self.device, streams)

    def start(self) -> None:
        self.peer.start()

    def close(self) -> None:
        self.peer.stop()
        self.device.close()

    def __enter__(self) -> SimulatedLink:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
