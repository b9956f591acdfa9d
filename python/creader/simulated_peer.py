"""A simulated far end of the link on a pty: it streams telemetry on a few
streams at steady rates and answers pings, while a Reader reads the pty's slave
side exactly as it would read /dev/ttyGS0.

    with SimulatedLink() as link:
        with _creader.Reader(link.path) as reader:
            link.start()
            ...
"""

from __future__ import annotations

import dataclasses
import os
import select
import threading
import time

import _creader

from creader.live import PING_STREAM, PONG_STREAM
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
    """The far end of the link: streams frames on a schedule, answers each ping
    (stream 100) on stream 101 with its seq and timestamp.
    start() and stop() from one thread; the peer runs on its own."""

    def __init__(self, master_fd: int, streams: tuple[SimulatedStream, ...] = SIMULATED_STREAMS):
        super().__init__(name="simulated-peer", daemon=True)
        self._fd = master_fd
        self._streams = streams
        self._stopping = threading.Event()
        self._deframer = _creader.Deframer()

    def stop(self) -> None:
        self._stopping.set()
        if self.is_alive():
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
            except OSError:  # EIO: nobody holds the slave side
                return replies
            for f in self._deframer.feed(data):
                if f.stream_id == PING_STREAM:
                    replies += _creader.encode(PONG_STREAM, f.seq, f.ts_ns, bytes(f.payload))
        return replies

    def _write(self, data: bytes) -> None:
        view = memoryview(data)
        while view and not self._stopping.is_set():
            if select.select([], [self._fd], [], 0.1)[1]:
                view = view[os.write(self._fd, view) :]


class SimulatedLink:
    """A pty with a SimulatedPeer on its master side; `path` is the device to read.
    Enter it, open the Reader on `path`, then start() the peer; leaving stops the
    peer and closes the pty. Used from one thread."""

    def __init__(self, streams: tuple[SimulatedStream, ...] = SIMULATED_STREAMS):
        self._master, slave, self.path = open_raw_pty()
        self._slave: int | None = slave
        self.peer = SimulatedPeer(self._master, streams)

    def start(self) -> None:
        """Starts the peer. Our slave descriptor, which kept the pty up until the
        Reader opened its own, is closed."""
        self._close_slave()
        self.peer.start()

    def close(self) -> None:
        self.peer.stop()
        self._close_slave()
        os.close(self._master)

    def _close_slave(self) -> None:
        if self._slave is not None:
            os.close(self._slave)
            self._slave = None

    def __enter__(self) -> SimulatedLink:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
