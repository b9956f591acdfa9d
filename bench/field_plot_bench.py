"""`creader plot --field` of a long capture of protobuf telemetry: wall time
and peak memory (the command's own maximum RSS), beside the rate picture of
the same capture.

    .venv/bin/python bench/field_plot_bench.py [--frames 2260000] [--dir DIR]

The capture holds --frames frames of the demo's messages (data/schemas/
telemetry.proto): an IMU at 470 Hz, a GNSS receiver and a battery at 10 Hz
each, stamped in wall-clock nanoseconds from 2025-12-15T09:00:00Z. The
payloads are 4096 distinct ones per stream, taken in turn. The pictures are
kept in DIR (default build/field-plot-bench), to be looked at.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import random
import shlex
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import _creader  # noqa: E402

from creader import telemetry_payloads  # noqa: E402

START_NS = 1_765_789_200_000_000_000
STREAMS = ((1, 470.0, telemetry_payloads.imu), (2, 10.0, telemetry_payloads.gps), (4, 10.0, telemetry_payloads.battery))
DISTINCT = 4096
MAP = ROOT / "python" / "creader" / "data" / "schemas" / "telemetry.toml"
FIELDS = ["imu.accel", "imu.temperature_c", "gps.speed_mps", "battery.voltage_v"]


def make_capture(path: pathlib.Path, frames: int) -> None:
    rng = random.Random(3)
    total_hz = sum(rate for _, rate, _ in STREAMS)
    pools = {sid: [make(n / rate, rng) for n in range(DISTINCT)] for sid, rate, make in STREAMS}
    counts = {sid: round(frames * rate / total_hz) for sid, rate, _ in STREAMS}
    counts[1] += frames - sum(counts.values())
    # Each stream's frames at its own rate, merged in time order.
    timeline = sorted(
        (START_NS + n * 1_000_000_000 // int(rate), sid, n) for sid, rate, _ in STREAMS for n in range(counts[sid])
    )
    with open(path, "wb") as out:
        chunk = bytearray()
        for ts, sid, n in timeline:
            chunk += _creader.encode(sid, n, ts, pools[sid][n % DISTINCT])
            if len(chunk) > 1 << 22:
                out.write(chunk)
                chunk.clear()
        out.write(chunk)


def measure(args: list[str]) -> tuple[float, float]:
    """Wall seconds and peak RSS (MB) of one command, waited for with wait4
    so that its own peak is the one reported."""
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    started = time.perf_counter()
    process = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - started
    error = process.stderr.read().decode() if process.stderr else ""
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{shlex.join(args)} failed: {error}")
    return elapsed, usage.ru_maxrss / 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=2_260_000)
    parser.add_argument("--dir", type=pathlib.Path, default=ROOT / "build" / "field-plot-bench")
    parser.add_argument("--make", type=pathlib.Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make:
        make_capture(args.make, args.frames)
        return
    args.dir.mkdir(parents=True, exist_ok=True)
    capture = args.dir / f"telemetry-{args.frames}.bin"
    if not capture.exists():
        # In a process of its own: a child's peak RSS starts from its parent's
        # (Linux keeps it across exec), and making the capture takes hundreds of MB.
        subprocess.run([sys.executable, __file__, "--frames", str(args.frames), "--make", str(capture)], check=True)
    size_mb = capture.stat().st_size / 1e6
    creader = [sys.executable, "-m", "creader", "plot", str(capture)]
    fields = [arg for field in FIELDS for arg in ("--field", field)]
    runs = {
        "rates": creader + ["-o", str(args.dir / "rates.png")],
        "fields": creader + ["-o", str(args.dir / "fields.png"), "--schema", str(MAP), *fields],
    }
    for name, command in runs.items():
        elapsed, peak = measure(command)
        print(
            f"plot {name:6} {args.frames} frames ({size_mb:.0f} MB): {elapsed:6.1f} s "
            f"({args.frames / elapsed:9,.0f} frames/s), peak RSS {peak:5.0f} MB -> {command[command.index('-o') + 1]}"
        )


if __name__ == "__main__":
    main()
