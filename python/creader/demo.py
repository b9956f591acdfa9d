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

from creader import wire
from creader.ptys import open_raw_pty

PING_STREAM = 100
PONG_STREAM = 101
PING_INTERVAL_S = 0.25
STATUS_INTERVAL_S = 0.5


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
                    out += wire.encode_framed(s.stream_id, seq, time.monotonic_ns(), payloads[s.stream_id])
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
                    replies += wire.encode_framed(PONG_STREAM, f.seq, f.ts_ns, bytes(f.payload))
        return replies

    def _write(self, data: bytes) -> None:
        view = memoryview(data)
        while view and not self._stopping.is_set():
            if select.select([], [self._fd], [], 0.1)[1]:
                view = view[os.write(self._fd, view) :]


class Stats:
    def __init__(self, one_way_latency: bool):
        self.one_way_latency = one_way_latency
        self.frames: dict[int, int] = {}
        self.bytes: dict[int, int] = {}
        self.latencies_ns: list[int] = []
        self.rtts_ns: list[int] = []
        self.pings_sent = 0
        self._window_frames: dict[int, int] = {}
        self._window_bytes = 0

    def add(self, frames: list[_creader.Frame], now_ns: int) -> None:
        for f in frames:
            sid = f.stream_id
            size = len(f.payload)
            if sid == PONG_STREAM:
                self.rtts_ns.append(now_ns - f.ts_ns)
                continue
            self.frames[sid] = self.frames.get(sid, 0) + 1
            self.bytes[sid] = self.bytes.get(sid, 0) + size
            self._window_frames[sid] = self._window_frames.get(sid, 0) + 1
            self._window_bytes += size
            if self.one_way_latency:
                self.latencies_ns.append(now_ns - f.ts_ns)

    def take_window(self) -> tuple[dict[int, int], int]:
        window = (self._window_frames, self._window_bytes)
        self._window_frames, self._window_bytes = {}, 0
        return window


def percentile_ms(values: list[int], q: float) -> str:
    if not values:
        return "-"
    ordered = sorted(values)
    return f"{ordered[min(len(ordered) - 1, int(q * len(ordered)))] / 1e6:.2f} ms"


def status_line(elapsed: float, stats: Stats, window_s: float, dropped: int) -> str:
    frames, nbytes = stats.take_window()
    rates = "  ".join(f"s{sid} {n / window_s:>5.0f}/s" for sid, n in sorted(frames.items())) or "no frames"
    parts = [f"{elapsed:5.1f}s", rates, f"{nbytes / window_s / 1e6:5.2f} MB/s", f"dropped {dropped}"]
    recent = stats.latencies_ns[-2000:]
    if stats.one_way_latency:
        parts.append(f"latency p50 {percentile_ms(recent, 0.5)} p99 {percentile_ms(recent, 0.99)}")
    parts.append(f"rtt {percentile_ms(stats.rtts_ns[-20:], 0.5)}")
    return " | ".join(parts)


def summary(stats: Stats, elapsed: float, dropped: int) -> str:
    lines = [f"{'stream':>8} {'frames':>9} {'bytes':>11} {'frames/s':>9}"]
    for sid in sorted(stats.frames):
        lines.append(f"{sid:>8} {stats.frames[sid]:>9} {stats.bytes[sid]:>11} {stats.frames[sid] / elapsed:>9.1f}")
    total = sum(stats.frames.values())
    lines.append(f"{'total':>8} {total:>9} {sum(stats.bytes.values()):>11} {total / elapsed:>9.1f}")
    lines.append("")
    lines.append(f"dropped (inbox overflow): {dropped}")
    if stats.one_way_latency:
        lines.append(
            f"latency peer write -> poll_batch: p50 {percentile_ms(stats.latencies_ns, 0.5)}, "
            f"p99 {percentile_ms(stats.latencies_ns, 0.99)}"
        )
    lines.append(
        f"pings: {stats.pings_sent} sent, {len(stats.rtts_ns)} answered, "
        f"round trip p50 {percentile_ms(stats.rtts_ns, 0.5)}"
    )
    return "\n".join(lines)


def run(device: str | None, seconds: float, out: TextIO | None = None) -> int:
    out = out or sys.stdout
    live = out.isatty()
    peer = None
    master = slave = None
    if device is None:
        master, slave, device = open_raw_pty()
        peer = SimulatedPeer(master)
        print(f"simulated peer on a pty; Reader reads {device}", file=out)
    else:
        print(f"Reader reads {device}", file=out)

    reader = _creader.Reader(device)
    reader.start()
    if slave is not None:
        os.close(slave)  # the Reader holds its own descriptor
    if peer is not None:
        peer.start()

    stats = Stats(one_way_latency=peer is not None)
    start = time.monotonic()
    next_ping, next_status = start, start + STATUS_INTERVAL_S
    try:
        while (now := time.monotonic()) - start < seconds:
            if now >= next_ping:
                reader.send(PING_STREAM, stats.pings_sent, time.monotonic_ns(), b"ping")
                stats.pings_sent += 1
                next_ping += PING_INTERVAL_S
            if now >= next_status:
                line = status_line(now - start, stats, STATUS_INTERVAL_S, reader.dropped())
                print(f"\r{line}\x1b[K" if live else line, end="" if live else "\n", file=out, flush=True)
                next_status += STATUS_INTERVAL_S
            timeout_ms = max(1, int(1000 * (min(next_ping, next_status) - time.monotonic())))
            stats.add(reader.poll_batch(timeout_ms), time.monotonic_ns())
    except KeyboardInterrupt:
        pass
    finally:
        elapsed = time.monotonic() - start
        reader.stop()
        stats.add(reader.poll_batch(0), time.monotonic_ns())
        if peer is not None and master is not None:
            peer.stop()
            os.close(master)
    if live:
        print(file=out)
    print(file=out)
    print(summary(stats, elapsed, reader.dropped()), file=out)
    return 0
