"""Typed export (`creader export --schema`) of a 2.26 M-frame capture of three
streams of small protobuf messages, as the demo's telemetry sends them (imu
1 and mag 2 at 1 kHz each, battery 4 at the same rate here, so that every
stream weighs): messages per second and the command's peak RSS, as a user
runs it.

    .venv/bin/python bench/schema_export_bench.py [--dir DIR] [--frames N] [--formats .parquet,.csv,.mcap]

The capture (kept in DIR, default build/capture-bench, for the next run) is
made with _creader.encode from the shipped telemetry.proto's messages, with a
receive-time index beside it as `creader record` writes one.
"""

from __future__ import annotations

import argparse
import pathlib
import random
import shutil
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "bench"))

import _creader  # noqa: E402
import subprocess  # noqa: E402

from capture_bench import START_NS, creader, write_index  # noqa: E402

from creader import schema  # noqa: E402

DESCRIPTORS = ROOT / "python" / "creader" / "data" / "schemas" / "telemetry.binpb"
VARIETY = 4096  # distinct payloads per stream, cycled


def write_map(path: pathlib.Path) -> None:
    path.write_text(
        f'descriptor_set = "{DESCRIPTORS}"\n'
        '[streams.1]\nname = "imu"\nprotobuf = "kelpo_schema.v1.telemetry.Imu"\n'
        '[streams.2]\nname = "mag"\nprotobuf = "kelpo_schema.v1.telemetry.Vector3"\n'
        '[streams.4]\nname = "battery"\nprotobuf = "kelpo_schema.v1.telemetry.Battery"\n'
    )


def payloads(types: schema.SchemaMap) -> dict[int, list[bytes]]:
    rng = random.Random(3)
    imu, vector3, battery = (types[sid].message_class for sid in (1, 2, 4))
    out: dict[int, list[bytes]] = {1: [], 2: [], 4: []}
    for _ in range(VARIETY):
        m = imu(temperature_c=rng.uniform(20, 40), saturated=rng.random() < 0.05)
        m.accel.x, m.accel.y, m.accel.z = (rng.uniform(-9, 9) for _ in range(3))
        m.gyro.x, m.gyro.y, m.gyro.z = (rng.uniform(-1, 1) for _ in range(3))
        out[1].append(m.SerializeToString())
        out[2].append(vector3(x=rng.uniform(-50, 50), y=rng.uniform(-50, 50), z=rng.uniform(-50, 50)).SerializeToString())
        b = battery(voltage_v=rng.uniform(11, 12.6), current_a=rng.uniform(0, 3), state=rng.randrange(5),
                    cell_voltage_v=[rng.uniform(3.6, 4.2) for _ in range(3)])
        if rng.random() < 0.9:
            b.charge_percent = rng.randrange(101)
        out[4].append(b.SerializeToString())
    return out


def make_capture(path: pathlib.Path, frames: int, types: schema.SchemaMap) -> None:
    made = payloads(types)
    size = 0
    with open(path, "wb") as out:
        chunk = bytearray()
        for tick in range(frames // 3):
            t = START_NS + tick * 1_000_000
            for sid in (1, 2, 4):
                chunk += _creader.encode(sid, tick, t, made[sid][tick % VARIETY])
            if len(chunk) >= 1 << 20:
                out.write(chunk)
                size += len(chunk)
                chunk.clear()
        out.write(chunk)
        size += len(chunk)
    write_index(path, size)


def measure(args: list[str]) -> tuple[float, float, float]:
    """Wall seconds, CPU seconds (user + system) and peak RSS (MB) of one
    command, the only child of a fresh interpreter. On a shared machine the
    CPU time is the steadier figure: the wall time counts the others' work."""
    code = (
        "import resource, subprocess, sys, time\n"
        "started = time.perf_counter()\n"
        f"subprocess.run({args!r}, check=True, stdout=subprocess.DEVNULL)\n"
        "used = resource.getrusage(resource.RUSAGE_CHILDREN)\n"
        "print(time.perf_counter() - started, used.ru_utime + used.ru_stime, used.ru_maxrss)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    elapsed, cpu, peak_kb = result.stdout.split()
    return float(elapsed), float(cpu), int(peak_kb) / 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", type=pathlib.Path, default=ROOT / "build" / "capture-bench")
    parser.add_argument("--frames", type=int, default=2_260_000)
    parser.add_argument("--formats", default=".parquet")
    args = parser.parse_args()
    args.dir.mkdir(parents=True, exist_ok=True)
    map_path = args.dir / "telemetry-bench.toml"
    write_map(map_path)
    types = schema.load(map_path)
    capture = args.dir / f"telemetry-{args.frames}.bin"
    if not capture.exists():
        make_capture(capture, args.frames, types)
    frames = args.frames // 3 * 3
    print(f"capture: {frames} frames, {capture.stat().st_size / 1e6:.0f} MB ({capture})")
    for extension in args.formats.split(","):
        out = args.dir / f"typed{extension}"
        elapsed, cpu, peak = measure(creader("export", str(capture), "-o", str(out), "--schema", str(map_path), "--force"))
        print(f"export --schema -> {extension:8}: wall {elapsed:5.1f} s ({frames / elapsed:9,.0f} messages/s), "
              f"CPU {cpu:5.1f} s ({frames / cpu:9,.0f} messages/CPU s), peak RSS {peak:4.0f} MB")
        shutil.rmtree(out) if out.is_dir() else out.unlink()
    elapsed, cpu, peak = measure(creader("export", str(capture), "-o", str(args.dir / "plain.parquet"), "--force"))
    print(f"export (no schema) -> .parquet: wall {elapsed:5.1f} s ({frames / elapsed:9,.0f} frames/s), "
          f"CPU {cpu:5.1f} s ({frames / cpu:9,.0f} frames/CPU s), peak RSS {peak:4.0f} MB")
    (args.dir / "plain.parquet").unlink()


if __name__ == "__main__":
    main()
