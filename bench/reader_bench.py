"""Reader end to end over a pty, beside a plain C++ reader (the ceiling) and a
Python reader as a user would write it today (pyserial, a Python COBS decoder,
binascii.crc_hqx and the protoc-generated Header), all in one run.

    .venv/bin/python bench/reader_bench.py [--frames N]

Set KELPO_READER_MODULE_DIR to a directory holding another build of
_creader (say, one built from main) to measure that build instead, with the
same peers and the same plain reader, for a before/after comparison.

The peer is a separate process writing to the pty master: 4 KiB chunks of
frames for throughput, one frame per millisecond for latency (stamped with
CLOCK_MONOTONIC as it is written; latency ends when poll_batch returns).
"""

from __future__ import annotations

import argparse
import os
import pathlib
import subprocess
import sys
import time
import timeit

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "python"))
if os.environ.get("KELPO_READER_MODULE_DIR"):
    sys.path.insert(0, os.environ["KELPO_READER_MODULE_DIR"])

import _creader  # noqa: E402
import reference_wire as ref  # noqa: E402
import serial  # noqa: E402
from creader.ptys import open_raw_pty  # noqa: E402

PEER = ROOT / "bench" / "pty_peer.py"
PLAIN = ROOT / "build" / "bench" / "bench" / "pty_plain_reader"


class Pty:
    def __init__(self):
        self.master, self.slave, self.path = open_raw_pty()

    def peer(self, *args) -> subprocess.Popen:
        return subprocess.Popen(
            [sys.executable, str(PEER), str(self.master), *map(str, args)],
            pass_fds=[self.master],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def finish(peer: subprocess.Popen) -> str:
    out, _ = peer.communicate("", timeout=120)
    return out


def cpu_seconds() -> float:
    t = os.times()
    return t.user + t.system


def reader_throughput(payload: int, frames: int) -> tuple[float, float, float]:
    pty = Pty()
    reader = _creader.Reader(pty.path, max_depth=1 << 20)
    reader.start()
    peer = pty.peer("throughput", payload, frames)
    first = reader.poll_batch(30_000)
    start, cpu0 = time.perf_counter(), cpu_seconds()
    got = len(first)
    while got < frames:
        batch = reader.poll_batch(1000)
        if not batch:
            break
        got += len(batch)
    took, cpu = time.perf_counter() - start, cpu_seconds() - cpu0
    reader.stop()
    finish(peer)
    pty.close()
    stream_bytes = len(ref.encode_framed(3, 0, 0, bytes(payload))) * got
    return got / took, stream_bytes / took / 1e6, cpu / got * 1e6 if reader.dropped() == 0 else float("nan")


def plain_throughput(payload: int, frames: int) -> tuple[float, float, float]:
    pty = Pty()
    plain = subprocess.Popen([str(PLAIN), pty.path, str(frames), "throughput"], stdout=subprocess.PIPE, text=True)
    assert plain.stdout.readline().strip() == "ready"
    peer = pty.peer("throughput", payload, frames)
    took, cpu, nbytes = map(float, plain.stdout.readline().split())
    plain.wait()
    finish(peer)
    pty.close()
    return frames / took, nbytes / took / 1e6, cpu / frames * 1e6


def python_throughput(payload: int, frames: int) -> tuple[float, float, float]:
    pty = Pty()
    port = serial.Serial(pty.path, timeout=1)
    decoder = ref.StreamDecoder()
    peer = pty.peer("throughput", payload, frames)
    got = len(decoder.feed(port.read(1)))
    start, cpu0 = time.perf_counter(), cpu_seconds()
    while got < frames:
        data = port.read(port.in_waiting or 1)
        if not data:
            break
        got += len(decoder.feed(data))
    took, cpu = time.perf_counter() - start, cpu_seconds() - cpu0
    port.close()
    finish(peer)
    pty.close()
    stream_bytes = len(ref.encode_framed(3, 0, 0, bytes(payload))) * got
    return got / took, stream_bytes / took / 1e6, cpu / got * 1e6


def reader_latency(frames: int) -> tuple[float, float]:
    pty = Pty()
    reader = _creader.Reader(pty.path)
    reader.start()
    peer = pty.peer("paced", 64, frames, 1000)
    delays = []
    while len(delays) < frames:
        batch = reader.poll_batch(2000)
        now = time.monotonic_ns()
        if not batch:
            break
        delays += [now - f.ts_ns for f in batch]
    reader.stop()
    finish(peer)
    pty.close()
    delays.sort()
    return delays[len(delays) // 2] / 1e3, delays[len(delays) * 99 // 100] / 1e3


def plain_latency(frames: int) -> tuple[float, float]:
    pty = Pty()
    plain = subprocess.Popen([str(PLAIN), pty.path, str(frames), "latency"], stdout=subprocess.PIPE, text=True)
    assert plain.stdout.readline().strip() == "ready"
    peer = pty.peer("paced", 64, frames, 1000)
    fields = plain.stdout.readline().split()
    plain.wait()
    finish(peer)
    pty.close()
    return int(fields[3]) / 1e3, int(fields[4]) / 1e3


def send_throughput(payload: int, frames: int, wait_ms: int = 0) -> tuple[float, float]:
    """send() calls per second, and the share the peer received: with
    wait_ms 0 send never blocks, so frames beyond the priority lane's 512 are
    given up when the pty cannot keep up; with wait_ms it waits for room."""
    pty = Pty()
    reader = _creader.Reader(pty.path)
    reader.start()
    peer = pty.peer("drain", 0, frames)
    data = bytes(payload)
    options = {"wait_ms": wait_ms} if wait_ms else {}
    start = time.perf_counter()
    for seq in range(frames):
        reader.send(1, seq, seq, data, **options)
    took = time.perf_counter() - start
    received = int(peer.stdout.readline())
    finish(peer)
    reader.stop()
    pty.close()
    return frames / took, received / frames


def stats_cost(calls: int = 200_000) -> float:
    """Microseconds per stats() call on a started Reader, best of three."""
    pty = Pty()
    reader = _creader.Reader(pty.path)
    reader.start()
    best_us = min(timeit.timeit(reader.stats, number=calls) for _ in range(3)) / calls * 1e6
    reader.stop()
    pty.close()
    return best_us


def best(fn, *args, runs=3):
    results = [fn(*args) for _ in range(runs)]
    return max(results, key=lambda r: r[0])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=100_000, help="frames per 64-byte throughput run")
    args = parser.parse_args()
    print(f"# {pathlib.Path(sys.executable).name} {' '.join(sys.argv)} (module: {_creader.__file__})")
    print(f"{'reader':<8} {'payload':>7} {'frames/s':>11} {'MB/s':>8} {'cpu s/Mframe':>13}")
    rows = {}
    for payload in (64, 4096):
        frames = args.frames if payload == 64 else args.frames // 10
        for name, fn in (("_creader", reader_throughput), ("plain", plain_throughput), ("python", python_throughput)):
            n = frames if name != "python" else max(1000, frames // 5)
            rows[name, payload] = r = best(fn, payload, n)
            print(f"{name:<8} {payload:>7} {r[0]:>11,.0f} {r[1]:>8.1f} {r[2]:>13.2f}")
    print()
    print(f"_creader MB/s at 4 KiB: {100 * rows['_creader', 4096][1] / rows['plain', 4096][1]:.0f}% of the plain reader (target 90%)")
    print(f"_creader frames/s at 64 B: {rows['_creader', 64][0] / rows['python', 64][0]:.1f}x the Python reader (target 4x)")

    latency_frames = 3000
    reader_p50, reader_p99 = min((reader_latency(latency_frames) for _ in range(2)), key=lambda r: r[0])
    plain_p50, plain_p99 = min((plain_latency(latency_frames) for _ in range(2)), key=lambda r: r[0])
    print(f"latency at 1000 frames/s, peer write -> frames in hand: _creader p50 {reader_p50:.0f} us p99 {reader_p99:.0f} us;"
          f" plain reader p50 {plain_p50:.0f} us p99 {plain_p99:.0f} us; p50 ratio {reader_p50 / plain_p50:.2f} (target <= 2)")
    for payload in (64, 4096):
        rate, delivered = max(send_throughput(payload, 20000 if payload == 64 else 4000) for _ in range(3))
        print(f"send {payload:>4} B: {rate:,.0f} calls/s ({rate * payload / 1e6:.1f} MB/s of payload), {100 * delivered:.1f}% delivered")
    if hasattr(_creader.Reader, "stats"):
        for payload in (64, 4096):
            rate, delivered = max(send_throughput(payload, 20000 if payload == 64 else 4000, 5000) for _ in range(3))
            print(f"send {payload:>4} B, wait_ms=5000: {rate:,.0f} calls/s ({rate * payload / 1e6:.1f} MB/s of payload), {100 * delivered:.1f}% delivered")
        print(f"stats(): {stats_cost():.2f} us per call (target < 2)")


if __name__ == "__main__":
    main()
