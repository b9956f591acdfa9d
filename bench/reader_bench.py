"""Reader end to end over a pty, beside a plain C++ reader (the ceiling), the
strongest decoder a Python user can assemble from PyPI (the cobs C
extension, binascii.crc_hqx and the upb-backed protobuf Header, reading with
os.read) and a plain-Python reader (pyserial and a Python COBS decoder), all
in one run; with deframe and deframe_columns in memory, the cost of a
Frame's payload and stream_id, the floor of each path (bench/floor.py) and
every target checked at the end.

    .venv/bin/python bench/reader_bench.py [--frames N] [--repeats R]

Every consumer touches what a real one does: each frame's stream_id and the
length of its payload (poll_batch, the PyPI and plain-Python readers), or
each batch's stream_id and payload columns (poll_columns).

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

Reopen latency: the Reader's path is a symlink to a pty, as
/dev/serial/by-id/... is to a USB device; the pty dies and the link goes,
then a new pty with a frame already waiting appears behind the link (one
rename); the time runs from the rename to the frame in hand.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import subprocess
import statistics
import sys
import tempfile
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
import floor  # noqa: E402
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


def consume_frames(batch) -> int:
    for f in batch:
        f.stream_id
        len(f.payload)
    return len(batch)


def consume_columns(cols) -> int:
    cols.stream_id
    cols.payload
    return len(cols)


def consume_tuples(frames) -> int:
    for t in frames:
        t[0]
        len(t[3])
    return len(frames)


def reader_throughput(payload: int, frames: int, columns: bool) -> tuple[float, float, float]:
    pty = Pty()
    reader = _creader.Reader(pty.path, max_depth=1 << 20)
    reader.start()
    poll, consume = (reader.poll_columns, consume_columns) if columns else (reader.poll_batch, consume_frames)
    peer = pty.peer("throughput", payload, frames)
    got = consume(poll(30_000))
    start, cpu0 = time.perf_counter(), cpu_seconds()
    while got < frames:
        n = consume(poll(1000))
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
    got = consume_tuples(decoder.feed(os.read(fd, 65536)))
    start, cpu0 = time.perf_counter(), cpu_seconds()
    while got < frames:
        got += consume_tuples(decoder.feed(os.read(fd, 65536)))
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
    got = consume_tuples(decoder.feed(port.read(1)))
    start, cpu0 = time.perf_counter(), cpu_seconds()
    while got < frames:
        data = port.read(port.in_waiting or 1)
        if not data:
            break
        got += consume_tuples(decoder.feed(data))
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
            now = time.time_ns()
            stamps = cols.ts_ns.tolist()
        else:
            batch = reader.poll_batch(2000)
            now = time.time_ns()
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


def reopen_latency(cycles: int) -> list[float]:
    """Seconds from the path's return to the first frame in hand, per replug."""
    took = []
    with tempfile.TemporaryDirectory(prefix="kelpo-bench-") as tmp:
        link = pathlib.Path(tmp) / "usb-kelpo"
        pty = Pty()
        link.symlink_to(pty.path)
        reader = _creader.Reader(str(link))
        reader.start()
        for cycle in range(cycles):
            pty.close()
            link.unlink()
            time.sleep(0.05)  # unplugged: the Reader sees its device die
            pty = Pty()
            os.write(pty.master, ref.encode_framed(1, cycle, 0, b"back"))
            staged = link.with_name("usb-kelpo.new")
            staged.symlink_to(pty.path)
            start = time.perf_counter()
            staged.replace(link)
            frames = reader.poll_batch(30_000)
            took.append(time.perf_counter() - start if frames else float("inf"))
        reader.stop()
        pty.close()
    return took


def print_reopen_latency() -> None:
    reopen = reopen_latency(20)
    print(f"reopen, path reappears -> first frame: median {statistics.median(reopen) * 1e3:.1f} ms,"
          f" max {max(reopen) * 1e3:.1f} ms over {len(reopen)} replugs (target 100 ms)")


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



IN_MEMORY_FRAME = _creader.encode(7, 1, 1_765_789_200_000_000_000, bytes(range(1, 65)))


def in_memory_frames(mb: float) -> int:
    return max(1, int(mb * 1e6) // len(IN_MEMORY_FRAME))


def in_memory(mb: float) -> dict[str, float]:
    """CPU ns per 64-byte frame of deframe, deframe_columns and the PyPI
    decoder on one stream held in memory, the result dropped in the timing."""
    count = in_memory_frames(mb)
    data = IN_MEMORY_FRAME * count

    def cpu_of(fn) -> float:
        start = time.process_time()
        fn()
        return (time.process_time() - start) / count * 1e9

    return {
        "deframe": cpu_of(lambda: _creader.deframe(data)),
        "deframe_columns": cpu_of(lambda: _creader.deframe_columns(data)),
        "pypi": cpu_of(lambda: PypiStreamDecoder().feed(data)),
    }


class Summary:
    """Every target, checked on the min-max of its figure over the rounds."""

    def __init__(self) -> None:
        self.lines: list[str] = []

    def check(self, what: str, values: list[float], fmt: str, op: str, target: float, unit: str = "") -> None:
        worst = min(values) if op == ">=" else max(values)
        best = max(values) if op == ">=" else min(values)
        if (worst >= target) if op == ">=" else (worst <= target):
            verdict = "met"
        elif (best >= target) if op == ">=" else (best <= target):
            verdict = "met in some rounds"
        else:
            verdict = "NOT met"
        self.lines.append(f"  {what:<44} {span(values, fmt):>15}{unit}  target {op} {target:g}{unit}: {verdict}")

    def print(self) -> None:
        print("targets:")
        print("\n".join(self.lines))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=100_000, help="frames per 64-byte throughput run")
    parser.add_argument("--mb", type=float, default=16.0, help="stream size of the in-memory runs")
    parser.add_argument("--reopen-only", action="store_true", help="measure only the reopen latency")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    rounds = range(args.repeats)
    print(f"# {pathlib.Path(sys.executable).name} {' '.join(sys.argv)} (module: {_creader.__file__})")
    if args.reopen_only:
        print_reopen_latency()
        return
    summary = Summary()
    print(f"# pypi decoder: {BACKEND}; min-max over {args.repeats} rounds; CPU is the process's, every thread")

    floor_module = floor.load()
    pieces = [floor.measure_pieces(floor_module) for _ in rounds] if floor_module else []
    if pieces:
        print("floor pieces, CPU ns per frame (bench/floor.py):")
        for name, what in floor.PIECES.items():
            print(f"  {name:<12} {span([p[name] for p in pieces], '.1f'):>13}  {what}")

    def floor_ratios(path: str, ns_per_frame: list[float], measured: list[dict[str, float]] | None = None) -> str:
        measured = measured or pieces
        if not measured:
            return ""
        floors = [floor.floor_of(path, p) for p in measured]
        ratio = [x / f for x, f in zip(ns_per_frame, floors)]
        return f"  floor {span(floors, '.0f')} ns ({' + '.join(floor.FLOORS[path])}): {span(ratio, '.2f')}x its floor"

    print()
    memory = [in_memory(args.mb) for _ in rounds]
    count = in_memory_frames(args.mb)
    print(f"in memory, 64 B payloads, CPU ns per frame ({args.mb:g} MB stream, {count} frames, result dropped):")
    # deframe holds every frame of the stream at once: its holder floor is
    # taken at that scale.
    whole = [floor.measure_pieces(floor_module, count) for _ in rounds] if floor_module else []
    if whole:
        print(f"  with {count} frames alive: holder {span([w['holder'] for w in whole], '.1f')} ns, "
              f"payload {span([w['payload'] for w in whole], '.1f')} ns")
    for name in ("deframe", "deframe_columns", "pypi"):
        values = [m[name] for m in memory]
        print(f"  {name:<16} {span(values, '.0f'):>11}" + (floor_ratios(name, values, whole) if name != "pypi" else ""))
    for name, target in (("deframe", 4.5), ("deframe_columns", 8)):
        ratio = [m["pypi"] / m[name] for m in memory]
        print(f"  pypi / {name}: {span(ratio, '.2f')}x (target >= {target}x)")
        summary.check(f"in memory, pypi / {name}", ratio, ".2f", ">=", target, "x")
    if pieces:
        ratio = [m["deframe_columns"] / floor.floor_of("deframe_columns", p) for m, p in zip(memory, pieces)]
        summary.check("deframe_columns / its floor (pb_decode)", ratio, ".2f", "<=", 1.3, "x")

    print()
    access = [floor.access_costs() for _ in rounds]
    print("per access from Python, CPU ns (the bare loop subtracted):")
    for name in access[0]:
        values = [a[name] for a in access]
        print(f"  {name:<16} {span(values, '.1f'):>11}" + (floor_ratios("payload access", values) if name == "payload" else ""))
    summary.check("frame.payload access", [a["payload"] for a in access], ".1f", "<=", 100, " ns")

    print()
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
    for name, target in (("poll_batch", 2), ("poll_columns", 4)):
        r = ratios("pypi os.read", name, 64, 2)
        print(f"CPU/frame at 64 B, pypi decoder / {name}: {span(r, '.2f')}x (target >= {target}x)")
        summary.check(f"pty 64 B CPU/frame, pypi / {name}", r, ".2f", ">=", target, "x")
        if pieces:
            print(f"  {name}" + floor_ratios(name, [x[2] * 1e3 for x in runs[name, 64]]))
    r = ratios("plain C", "pypi os.read", 64, 2)
    print(f"CPU/frame at 64 B, plain C / pypi decoder: {span(r, '.2f')}x")
    for name in ("poll_batch", "poll_columns"):
        r = ratios(name, "plain C", 4096, 1)
        print(f"MB/s at 4 KiB, {name} / plain C: {span([100 * x for x in r], '.0f')}% (target >= 90%)")
        if name == "poll_batch":
            summary.check("pty 4 KiB MB/s, poll_batch / plain C", [100 * x for x in r], ".0f", ">=", 90, "%")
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
        summary.check(f"p50 latency, {name} / raw pty wake", r, ".2f", "<=", 1.5, "x")
    print()
    print_reopen_latency()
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
    print()
    summary.print()


if __name__ == "__main__":
    main()
