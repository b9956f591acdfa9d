"""The capture commands on large captures: export of a 1 GB capture to each
format, and plot of a 2.26 M-frame capture of three streams with 20
sequence gaps; wall time and peak memory (the child's maximum RSS) of each
command as a user runs it.

    .venv/bin/python bench/capture_bench.py [--dir DIR] [--export-mb N] [--plot-frames N] [--only export|plot]

The captures are made with _creader.encode (and kept in DIR, default
build/capture-bench, so a second run reuses them), each with a receive-time
index beside it as `creader record` writes one: one read per 4 KiB, 1 ms
apart.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import random
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import _creader  # noqa: E402

from creader import rx_index  # noqa: E402

START_NS = 1_765_789_200_000_000_000
READ_BYTES = 4096


def write_index(capture: pathlib.Path, size: int) -> None:
    with open(str(capture) + rx_index.SUFFIX, "wb") as index:
        index.write(rx_index.header())
        records = bytearray()
        for n, end in enumerate(range(READ_BYTES, size + READ_BYTES, READ_BYTES)):
            records += rx_index.RECORD.pack(min(end, size), START_NS + 2_000_000 + n * 1_000_000)
            if len(records) >= 1 << 20:
                index.write(records)
                records.clear()
        index.write(records)


def make_export_capture(path: pathlib.Path, megabytes: int) -> None:
    """Three streams, payloads of 16 to 1024 bytes, about `megabytes` MB."""
    rng = random.Random(1)
    blob = rng.randbytes(1 << 20)
    target = megabytes * 1_000_000
    seqs = [0, 0, 0]
    size = 0
    with open(path, "wb") as out:
        while size < target:
            chunk = bytearray()
            for _ in range(4096):
                sid = rng.randrange(3)
                length = rng.randrange(16, 1025)
                at = rng.randrange(len(blob) - length)
                chunk += _creader.encode(sid + 1, seqs[sid], START_NS + size * 100, blob[at : at + length])
                seqs[sid] += 1
            out.write(chunk)
            size += len(chunk)
    write_index(path, size)


def make_plot_capture(path: pathlib.Path, frames: int, gaps: int = 20) -> None:
    """Three streams at the same rate (1 kHz each), payloads of their own
    sizes, `gaps` sequence gaps spread over the streams: 1 to 500 frames
    the far side lost, which leave their time empty too."""
    rng = random.Random(2)
    per_stream = frames // 3
    gap_at = {rng.randrange(1000, per_stream - 1000): rng.randrange(3) for _ in range(gaps)}
    while len(gap_at) < gaps:
        gap_at[rng.randrange(1000, per_stream - 1000)] = rng.randrange(3)
    sizes = [(8, 24), (60, 140), (200, 400)]
    seqs = [0, 0, 0]
    silent_until = [0, 0, 0]
    size = 0
    with open(path, "wb") as out:
        chunk = bytearray()
        for tick in range(per_stream):
            for sid in range(3):
                if gap_at.get(tick) == sid:
                    lost = rng.randrange(1, 501)
                    seqs[sid] += lost
                    silent_until[sid] = tick + lost
                if tick < silent_until[sid]:
                    continue
                low, high = sizes[sid]
                chunk += _creader.encode(sid + 1, seqs[sid], START_NS + tick * 1_000_000 + sid, bytes(rng.randrange(low, high)))
                seqs[sid] += 1
            if len(chunk) >= 1 << 20:
                out.write(chunk)
                size += len(chunk)
                chunk.clear()
        out.write(chunk)
        size += len(chunk)
    write_index(path, size)


def measure(args: list[str]) -> tuple[float, float]:
    """Wall seconds and peak RSS (MB) of one command, run as the only child
    of a fresh interpreter so that no earlier command's peak counts."""
    code = (
        "import resource, subprocess, sys, time\n"
        "started = time.perf_counter()\n"
        f"subprocess.run({args!r}, check=True, stdout=subprocess.DEVNULL)\n"
        "print(time.perf_counter() - started, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    elapsed, peak_kb = result.stdout.split()
    return float(elapsed), int(peak_kb) / 1024


def creader(*args: str) -> list[str]:
    return [sys.executable, "-m", "creader", *args]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", type=pathlib.Path, default=ROOT / "build" / "capture-bench")
    parser.add_argument("--export-mb", type=int, default=1000)
    parser.add_argument("--plot-frames", type=int, default=2_260_000)
    parser.add_argument("--only", choices=("export", "plot"))
    args = parser.parse_args()
    args.dir.mkdir(parents=True, exist_ok=True)

    if args.only in (None, "plot"):
        capture = args.dir / f"plot-{args.plot_frames}.bin"
        if not capture.exists():
            make_plot_capture(capture, args.plot_frames)
        picture = args.dir / "plot.png"
        elapsed, peak = measure(creader("plot", str(capture), "-o", str(picture)))
        print(f"plot  {args.plot_frames} frames ({capture.stat().st_size / 1e6:.0f} MB): {elapsed:5.1f} s, peak RSS {peak:5.0f} MB -> {picture}")

    if args.only in (None, "export"):
        capture = args.dir / f"export-{args.export_mb}mb.bin"
        if not capture.exists():
            make_export_capture(capture, args.export_mb)
        size = capture.stat().st_size
        for extension in (".parquet", ".csv", ".mcap"):
            out = args.dir / f"export{extension}"
            elapsed, peak = measure(creader("export", str(capture), "-o", str(out), "--force"))
            print(
                f"export {size / 1e6:.0f} MB -> {extension:8}: {elapsed:5.1f} s ({size / 1e6 / elapsed:5.0f} MB/s), "
                f"peak RSS {peak:5.0f} MB, output {out.stat().st_size / 1e6:.0f} MB"
            )
            os.unlink(out)


if __name__ == "__main__":
    main()
