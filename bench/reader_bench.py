"""Reader end to end over a pty, beside a plain C++ reader (the ceiling), the
strongest decoder a Python user can assemble from PyPI (the cobs C
extension, binascii.crc_hqx and the upb-backed protobuf Header, reading with
os.read) and a plain-Python reader (pyserial and a Python COBS decoder), all
in one run.

    .venv/bin/python bench/reader_bench.py [--frames N] [--repeats R]

Set KELPO_READER_MODULE_DIR to a directory holding another build of
_creader (say, one built from main) to measure that build instead, with the
same peers and the same plain reader, for a before/after comparison.

The peer is a separate process writing to the pty master: 4 KiB chunks of
frames for throughput, one frame per millisecond for latency (stamped with
CLOCK_MONOTONIC as it is written; latency ends when the poll returns). CPU is
the measuring process's (every thread of it), from the first frame to the
last, per frame. Every reader runs once per round and the rounds repeat, so
each figure is printed as min-max over the rounds and each ratio is taken
within a round: the machine is shared and noisy.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import subprocess
import sys
import time
import timeit
import tty

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "python"))
if os.environ.get("KELPO_READER_MODULE_DIR"):
    sys.path.insert(0, os.environ["KELPO_READER_MODULE_DIR"])

import _creader  # noqa: E402
import reference_wire as ref  # noqa: E402
import serial  # noqa: E402
from creader.ptys import open_raw_pty  # noqa: E402
from pypi_decoder import BACKEND, PypiStreamDecoder  # noqa: E402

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
    return time.process_time()  # every thread of this process, finer than os.times


def stream_bytes(payload: int, frames: int) -> int:
    return len(_creader.encode(3, 0, 0, bytes(payload))) * frames


def result(payload: int, got: int, took: float, cpu: float) -> tuple[float, float, float]:
    """frames/s, MB/s of stream bytes, CPU seconds per million frames."""
    return got / took, stream_bytes(payload, got) / took / 1e6, cpu / got * 1e6


def reader_throughput(payload: int, frames: int, columns: bool) -> tuple[float, float, float]:
    pty = Pty()
    reader = _creader.Reader(pty.path, max_depth=1 << 20)
    reader.start()
    poll = reader.poll_columns if columns else reader.poll_batch
    peer = pty.peer("throughput", payload, frames)
    got = len(poll(30_000))
    start, cpu0 = time.perf_counter(), cpu_seconds()
    while got < frames:
        n = len(poll(1000))
        if not n:
            break
        got += n
    took, cpu = time.perf_counter() - start, cpu_seconds() - cpu0
    reader.stop()
    finish(peer)
    pty.close()
    assert reader.dropped() == 0 and got == frames, (reader.dropped(), got)
    return result(payload, got, took, cpu)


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


def pypi_throughput(payload: int, frames: int) -> tuple[float, float, float]:
    pty = Pty()
    fd = os.open(pty.path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    decoder = PypiStreamDecoder()
    peer = pty.peer("throughput", payload, frames)
    got = len(decoder.feed(os.read(fd, 65536)))
    start, cpu0 = time.perf_counter(), cpu_seconds()
    while got < frames:
        got += len(decoder.feed(os.read(fd, 65536)))
    took, cpu = time.perf_counter() - start, cpu_seconds() - cpu0
    os.close(fd)
    finish(peer)
    pty.close()
    return result(payload, got, took, cpu)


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
    return result(payload, got, took, cpu)


READERS = {
    "poll_batch": lambda p, n: reader_throughput(p, n, columns=False),
    "poll_columns": lambda p, n: reader_throughput(p, n, columns=True),
    "plain C": plain_throughput,
    "pypi os.read": pypi_throughput,
    "python pyserial": python_throughput,
}


def reader_latency(frames: int, columns: bool) -> tuple[float, float]:
    pty = Pty()
    reader = _creader.Reader(pty.path)
    reader.start()
    peer = pty.peer("paced", 64, frames, 1000)
    delays = []
    while len(delays) < frames:
        if columns:
            cols = reader.poll_columns(2000)
            now = time.monotonic_ns()
            stamps = cols.ts_ns.tolist()
        else:
            batch = reader.poll_batch(2000)
            now = time.monotonic_ns()
            stamps = [f.ts_ns for f in batch]
        if not stamps:
            break
        delays += [now - ts for ts in stamps]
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


def span(values, fmt: str) -> str:
    return f"{format(min(values), fmt)}-{format(max(values), fmt)}"


def stats_cost(calls: int = 200_000) -> float:
    """Microseconds per stats() call on a started Reader, best of three."""
    pty = Pty()
    reader = _creader.Reader(pty.path)
    reader.start()
    best_us = min(timeit.timeit(reader.stats, number=calls) for _ in range(3)) / calls * 1e6
    reader.stop()
    pty.close()
    return best_us



def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=100_000, help="frames per 64-byte throughput run")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    rounds = range(args.repeats)
    print(f"# {pathlib.Path(sys.executable).name} {' '.join(sys.argv)} (module: {_creader.__file__})")
    print(f"# pypi decoder: {BACKEND}; min-max over {args.repeats} rounds")
    print(f"{'reader':<16} {'payload':>7} {'frames/s':>19} {'MB/s':>11} {'cpu s/Mframe':>13}")
    runs: dict[tuple[str, int], list[tuple[float, float, float]]] = {}
    for payload in (64, 4096):
        frames = args.frames if payload == 64 else args.frames // 10
        for _ in rounds:
            for name, fn in READERS.items():
                n = frames if name != "python pyserial" else max(1000, frames // 5)
                runs.setdefault((name, payload), []).append(fn(payload, n))
        for name in READERS:
            r = runs[name, payload]
            print(
                f"{name:<16} {payload:>7} {span([x[0] for x in r], ',.0f'):>19} "
                f"{span([x[1] for x in r], '.1f'):>11} {span([x[2] for x in r], '.2f'):>13}"
            )

    def ratios(a: str, b: str, payload: int, field: int) -> list[float]:
        return [x[field] / y[field] for x, y in zip(runs[a, payload], runs[b, payload])]

    print()
    for name, target in (("poll_batch", 3), ("poll_columns", 6)):
        r = ratios("pypi os.read", name, 64, 2)
        print(f"CPU/frame at 64 B, pypi decoder / {name}: {span(r, '.2f')}x (target >= {target}x)")
    r = ratios("plain C", "pypi os.read", 64, 2)
    print(f"CPU/frame at 64 B, plain C / pypi decoder: {span(r, '.2f')}x")
    for name in ("poll_batch", "poll_columns"):
        r = ratios(name, "plain C", 4096, 1)
        print(f"MB/s at 4 KiB, {name} / plain C: {span([100 * x for x in r], '.0f')}% (target >= 90%)")
        r = ratios("pypi os.read", name, 4096, 2)
        print(f"CPU/frame at 4 KiB, pypi decoder / {name}: {span(r, '.2f')}x")

    latency_frames = 3000
    lat = {"poll_batch": [], "poll_columns": [], "plain C": []}
    for _ in rounds:
        lat["poll_batch"].append(reader_latency(latency_frames, columns=False))
        lat["poll_columns"].append(reader_latency(latency_frames, columns=True))
        lat["plain C"].append(plain_latency(latency_frames))
    print()
    print("latency at 1000 frames/s, peer write -> frames in hand (us):")
    for name, r in lat.items():
        print(f"  {name:<13} p50 {span([x[0] for x in r], '.0f'):>9}  p99 {span([x[1] for x in r], '.0f'):>11}")
    for name in ("poll_batch", "poll_columns"):
        r = [x[0] / y[0] for x, y in zip(lat[name], lat["plain C"])]
        print(f"  p50 {name} / raw pty wake: {span(r, '.2f')} (target <= 1.5)")
    print()
    for payload in (64, 4096):
        sends = [send_throughput(payload, 20000 if payload == 64 else 4000) for _ in rounds]
        rate, delivered = [s[0] for s in sends], [100 * s[1] for s in sends]
        print(f"send {payload:>4} B: {span(rate, ',.0f')} calls/s, {span(delivered, '.1f')}% delivered")
    if hasattr(_creader.Reader, "stats"):
        for payload in (64, 4096):
            sends = [send_throughput(payload, 20000 if payload == 64 else 4000, 5000) for _ in rounds]
            rate, delivered = [s[0] for s in sends], [100 * s[1] for s in sends]
            print(f"send {payload:>4} B, wait_ms=5000: {span(rate, ',.0f')} calls/s, {span(delivered, '.1f')}% delivered")
        print(f"stats(): {stats_cost():.2f} us per call (target < 2)")


if __name__ == "__main__":
    main()
