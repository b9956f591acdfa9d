"""creader.schema's decoding against the protobuf library's own parse.

    .venv/bin/python bench/schema_bench.py [--frames N] [--repeats R]

Per frame: SchemaMap.decode(frame) of each Frame against the message class's
FromString on a list of the same payloads as bytes (upb), as CPU per message.
By batch: SchemaMap.to_arrow of one FrameColumns holding N IMU messages (41
bytes each), N battery messages (varied) and N 12-byte C structs, as messages
per second of process time, min-max over the repeats; the protobuf streams by
_creader's columnar decoder and, for comparison, through upb (columnar =
False). The machine is shared and noisy: the per-frame figures are the least
CPU of many short alternating runs, with the medians beside them.
"""

from __future__ import annotations

import argparse
import gc
import random
import statistics
import struct
import time
from collections.abc import Callable

import _creader
from google.protobuf.internal import api_implementation

from creader import schema

MOTOR = "<IhhB3x"


def cpu_of(fn: Callable[[], object]) -> float:
    # The collector's passes over the results kept would be charged to
    # whichever side happened to trigger them.
    gc.collect()
    gc.disable()
    try:
        start = time.process_time()
        fn()
        return time.process_time() - start
    finally:
        gc.enable()


def imu_payloads(loaded: schema.SchemaMap, n: int) -> list[bytes]:
    rng = random.Random(1)
    cls = loaded[1].message_class
    out = []
    for _ in range(n):
        m = cls(temperature_c=rng.uniform(20, 40), saturated=rng.random() < 0.1)
        m.accel.x, m.accel.y, m.accel.z = (rng.uniform(-9, 9) for _ in range(3))
        m.gyro.x, m.gyro.y, m.gyro.z = (rng.uniform(-1, 1) for _ in range(3))
        out.append(m.SerializeToString())
    return out


def battery_payloads(loaded: schema.SchemaMap, n: int) -> list[bytes]:
    rng = random.Random(2)
    cls = loaded[4].message_class
    return [
        cls(voltage_v=12.0, current_a=rng.uniform(0, 3), state=rng.randrange(5),
            charge_percent=rng.randrange(101), cell_voltage_v=[4.0] * rng.randrange(1, 5)).SerializeToString()
        for _ in range(n)
    ]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=200_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    n = args.frames
    loaded = schema.load()
    motor = schema.quick(f"5=struct:{MOTOR}:t_ms,current_ma,rpm,flags")
    print(f"protobuf backend: {api_implementation.Type()}; {n} messages per kind")

    imu = imu_payloads(loaded, n)
    frames, _ = _creader.deframe(b"".join(_creader.encode(1, i, i, p) for i, p in enumerate(imu)))
    parse = loaded[1].message_class.FromString
    decode = loaded.decode
    # Short alternating runs, many of them: the least CPU each side took is the
    # figure least disturbed by the other work on the machine.
    chunk = min(n, 20_000)
    own, ours = [], []
    for _ in range(args.repeats * 4):
        own.append(cpu_of(lambda: [parse(p) for p in imu[:chunk]]) / chunk * 1e9)
        ours.append(cpu_of(lambda: [decode(f) for f in frames[:chunk]]) / chunk * 1e9)
    print(f"per frame (least of {len(own)} runs of {chunk}): FromString(bytes) {min(own):.0f} ns, "
          f"SchemaMap.decode(frame) {min(ours):.0f} ns, ratio {min(ours) / min(own):.2f}; "
          f"medians {statistics.median(own):.0f} and {statistics.median(ours):.0f} ns")

    batteries = battery_payloads(loaded, n)
    motors = [struct.pack(MOTOR, i, -i % 30000, i % 20000, i % 256) for i in range(n)]
    data = b"".join(
        _creader.encode(1, i, i, imu[i]) + _creader.encode(4, i, i, batteries[i]) + _creader.encode(5, i, i, motors[i])
        for i in range(n)
    )
    cols, _ = _creader.deframe_columns(data)
    # The same map with batches through upb (a message object per payload), as before the columnar decoder.
    by_upb = schema.load()
    for stream in by_upb.values():
        stream.payload.columnar = False  # type: ignore[attr-defined]
    cases: list[tuple[str, Callable[[], object]]] = [
        ("to_arrow imu (protobuf, nested)", lambda: loaded.to_arrow(cols, 1)),
        ("to_arrow imu through upb", lambda: by_upb.to_arrow(cols, 1)),
        ("to_arrow battery (protobuf, enum, optional, list)", lambda: loaded.to_arrow(cols, 4)),
        ("to_arrow battery through upb", lambda: by_upb.to_arrow(cols, 4)),
        ("to_arrow motor (struct)", lambda: motor.to_arrow(cols, 5)),
        ("to_numpy motor (struct)", lambda: motor[5].to_numpy(cols)),
        ("FromString alone, imu", lambda: [parse(p) for p in imu]),
    ]
    # pyarrow's first array imports pandas (a second or so here): once per
    # process, not per batch, so it is paid before the timing.
    loaded.to_arrow(_creader.deframe_columns(_creader.encode(1, 0, 0, b""))[0], 1)
    for label, fn in cases:
        rates = [n / cpu_of(fn) for _ in range(args.repeats)]
        print(f"{label}: {min(rates) / 1e3:.0f}-{max(rates) / 1e3:.0f} k messages/s")


if __name__ == "__main__":
    main()
