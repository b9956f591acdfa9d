"""`creader decode --schema` on a large capture, in rows per second.

    .venv/bin/python bench/decode_schema_bench.py [--frames N] [--repeats R] [--keep DIR]

Writes a capture of N frames (default 1,000,000): IMU messages (80 %), a
magnetometer's Vector3 (10 %) and battery messages (5 %), all protobuf from
the shipped telemetry.proto, and a C struct (5 %), with a schema map naming
the four streams. Then runs, each R times as a separate process with its
output to /dev/null:

    creader decode CAPTURE --json                        (no map: the rows as before)
    creader decode CAPTURE --schema MAP --json           (target: 100,000 rows/s or more)
    creader decode CAPTURE --schema MAP --json --time iso
    creader decode CAPTURE --schema MAP                  (the table)

and prints rows per second of the process's CPU time (user + system: decode
is one thread, so this is its rate on a core of its own, and the figure the
target is judged by) and of wall time (the best run; on a shared machine it
says how busy the machine was, shown by its load average).
"""

from __future__ import annotations

import argparse
import os
import random
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from importlib import resources

import _creader

from creader import schema

TARGET_ROWS_S = 100_000
T0 = 1_765_789_200_000_000_000
MOTOR = "<IhhB3x"


def payload_pools(loaded: schema.SchemaMap, size: int = 997) -> dict[int, list[bytes]]:
    """Distinct messages of each stream, reused round robin (a prime count, so
    that neighbours differ)."""
    rng = random.Random(1)
    imu_cls, battery_cls = loaded[1].message_class, loaded[4].message_class
    vector = imu_cls().accel.__class__
    imu, mag, battery, motor = [], [], [], []
    for i in range(size):
        m = imu_cls(temperature_c=rng.uniform(20, 40), saturated=rng.random() < 0.1)
        m.accel.x, m.accel.y, m.accel.z = (rng.uniform(-9, 9) for _ in range(3))
        m.gyro.x, m.gyro.y, m.gyro.z = (rng.uniform(-1, 1) for _ in range(3))
        imu.append(m.SerializeToString())
        mag.append(vector(x=rng.uniform(-50, 50), y=rng.uniform(-50, 50), z=rng.uniform(-50, 50)).SerializeToString())
        b = battery_cls(voltage_v=rng.uniform(11, 12.6), current_a=rng.uniform(0, 3), state=rng.randrange(5),
                        cell_voltage_v=[rng.uniform(3.6, 4.2) for _ in range(3)])
        if i % 7:
            b.charge_percent = rng.randrange(101)
        battery.append(b.SerializeToString())
        motor.append(struct.pack(MOTOR, i, -i % 30000, i % 20000, i % 256))
    return {1: imu, 2: mag, 4: battery, 5: motor}


def write_capture(path: str, frames: int, loaded: schema.SchemaMap) -> None:
    pools = payload_pools(loaded)
    # 20 frames a round: 16 IMU, 2 magnetometer, 1 battery, 1 motor.
    order = [1] * 8 + [2] + [1] * 8 + [2, 4, 5]
    seqs = {sid: 0 for sid in pools}
    with open(path, "wb") as out:
        chunk = []
        for n in range(frames):
            sid = order[n % len(order)]
            seq = seqs[sid]
            seqs[sid] = seq + 1
            pool = pools[sid]
            chunk.append(_creader.encode(sid, seq, T0 + n * 1_000_000, pool[seq % len(pool)]))
            if len(chunk) == 65536:
                out.write(b"".join(chunk))
                chunk = []
        out.write(b"".join(chunk))


def write_map(path: str) -> None:
    shipped = str(resources.files("creader").joinpath("data", "schemas", "telemetry.binpb"))
    with open(path, "w") as out:
        out.write(
            f'descriptor_set = "{shipped}"\n'
            '[streams.1]\nname = "imu"\nprotobuf = "kelpo_schema.v1.telemetry.Imu"\n'
            '[streams.2]\nname = "mag"\nprotobuf = "kelpo_schema.v1.telemetry.Vector3"\n'
            '[streams.4]\nname = "battery"\nprotobuf = "kelpo_schema.v1.telemetry.Battery"\n'
            f'[streams.5]\nname = "motor"\nstruct = "{MOTOR}"\nfields = ["t_ms", "current_ma", "rpm", "flags"]\n'
        )


def run_once(args: list[str]) -> tuple[float, float]:
    """Wall and CPU seconds of one run of the tool, its output to /dev/null."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    with open(os.devnull, "w") as sink:
        subprocess.run([sys.executable, "-m", "creader", *args], stdout=sink, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--keep", metavar="DIR", help="write the capture and map here and keep them")
    args = parser.parse_args()
    directory = args.keep or tempfile.mkdtemp(prefix="decode-schema-bench-")
    os.makedirs(directory, exist_ok=True)
    try:
        capture = os.path.join(directory, "telemetry.bin")
        map_path = os.path.join(directory, "telemetry.toml")
        write_map(map_path)
        write_capture(capture, args.frames, schema.load(map_path))
        size = os.path.getsize(capture)
        load = " ".join(f"{v:.1f}" for v in os.getloadavg())
        print(f"{args.frames} frames, {size / 1e6:.1f} MB, {os.cpu_count()} cores (load average {load}); "
              f"best of {args.repeats} runs")
        cases = [
            ("decode --json (no map)", [capture, "--json"]),
            ("decode --schema --json", [capture, "--schema", map_path, "--json"]),
            ("decode --schema --json --time iso", [capture, "--schema", map_path, "--json", "--time", "iso"]),
            ("decode --schema (table)", [capture, "--schema", map_path]),
        ]
        for label, rest in cases:
            runs = [run_once(["decode", *rest]) for _ in range(args.repeats)]
            wall = min(w for w, _ in runs)
            cpu = min(c for _, c in runs)
            mark = ""
            if "--json" in rest and "--schema" in rest and "--time" not in rest:
                mark = f"  (target {TARGET_ROWS_S:,}: {'met' if args.frames / cpu >= TARGET_ROWS_S else 'NOT met'})"
            print(f"{label}: {args.frames / cpu:,.0f} rows/s CPU ({cpu:.2f} s), "
                  f"{args.frames / wall:,.0f} rows/s wall ({wall:.2f} s){mark}")
            print(f"    creader decode {' '.join(rest)} > /dev/null")
    finally:
        if not args.keep:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
