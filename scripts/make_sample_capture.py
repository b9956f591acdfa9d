"""Writes python/creader/data/sample_capture.bin: a short telemetry capture,
and its receive-time index sample_capture.bin.rx, as `creader record` keeps them.
Its schema map, sample_capture.toml beside it, says what the payloads hold.

Three streams at their own rates: an IMU (protobuf Imu, stream 1), a GNSS
receiver (protobuf Gps, stream 2) and a motor controller that sends a C
struct (stream 7); one chunk corrupted by line noise, and an incomplete frame
at the end, so that the decoder shows every outcome. Frames are stamped in
nanoseconds since the Unix epoch, UTC, from 2025-12-15T09:00:00Z. The host
read each tick's frames at once, 1 to 3 ms after they were stamped.
Run with the test environment's Python: .venv/bin/python scripts/make_sample_capture.py
"""

import math
import pathlib
import random
import struct
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "python"))
import reference_wire  # noqa: E402
from creader import rx_index, telemetry_payloads  # noqa: E402

# Stream 7's layout, as sample_capture.toml names it: t_ms, current_a, rpm, flags.
MOTOR = struct.Struct("<IfhB")

rng = random.Random(2026)
start_ns = 1_765_789_200_000_000_000
stream = bytearray()
seqs = {1: 0, 2: 0, 7: 0}
reads = []  # (end, rx_ns) per read of the host
host = random.Random(7)
for tick in range(24):
    ts = start_ns + tick * 10_000_000
    t_s = tick * 0.01
    streams = [1] + ([2] if tick % 2 == 0 else []) + ([7] if tick % 6 == 0 else [])
    for sid in streams:
        if sid == 1:
            payload = telemetry_payloads.imu(t_s, rng)
        elif sid == 2:
            payload = telemetry_payloads.gps(t_s, rng)
        else:
            rpm = round(1200 + 150 * math.sin(2 * math.pi * 2 * t_s))
            payload = MOTOR.pack(tick * 10, round(3.1 + rng.gauss(0, 0.1), 3), rpm, 0x01)
        framed = reference_wire.encode_framed(sid, seqs[sid], ts, payload)
        seqs[sid] += 1
        if tick == 13 and sid == 1:
            noisy = bytearray(framed)
            noisy[5] ^= 0x10  # a flipped bit on the line
            framed = bytes(noisy)
        stream += framed
    reads.append((len(stream), ts + host.randrange(1_000_000, 3_000_000)))
stream += reference_wire.encode_framed(1, seqs[1], start_ns + 24 * 10_000_000, b"cut")[:6]
reads.append((len(stream), start_ns + 24 * 10_000_000 + host.randrange(1_000_000, 3_000_000)))
data = ROOT / "python" / "creader" / "data"
(data / "sample_capture.bin").write_bytes(stream)
(data / "sample_capture.bin.rx").write_bytes(
    rx_index.header() + b"".join(rx_index.RECORD.pack(end, rx_ns) for end, rx_ns in reads)
)
print(f"{len(stream)} bytes, {len(reads)} reads")
