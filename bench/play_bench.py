"""`creader play` into a Reader: the frames equal the capture's, at --speed 0
and --speed 1, and how closely speed 1 keeps the recorded timing.

    .venv/bin/python bench/play_bench.py [--repeats 5] [--long-seconds 5]

Each run starts `creader play CAPTURE --speed X` (a VirtualDevice), opens a
Reader on the path it prints and takes every frame, noting when each arrived;
closing the Reader ends the play. The frames are compared with the capture's
own (decoded with a Deframer; the capture's one corrupt frame is left out by
both). Timing at speed 1: the span from the first frame's arrival to the
last's against the recorded span (timestamps), and each frame's arrival
offset against its recorded offset. The shipped sample spans only 0.23 s, so
a longer capture (--long-seconds of frames at uneven gaps) is played too.
"""

from __future__ import annotations

import argparse
import logging
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time
from importlib import resources

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import _creader  # noqa: E402

SAMPLE = str(resources.files("creader").joinpath("data", "sample_capture.bin"))


def capture_frames(path: str) -> list[tuple[int, int, int, bytes]]:
    with open(path, "rb") as f:
        deframer = _creader.Deframer(log="logging")  # the sample's corrupt frame is expected: not shown
        return [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in deframer.feed(f.read())]


def play(path: str, speed: str, count: int) -> tuple[list[tuple[float, tuple]], str]:
    proc = subprocess.Popen(
        [sys.executable, "-m", "creader", "play", path, "--speed", speed],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        cwd=ROOT,
    )
    try:
        device = proc.stdout.readline().rstrip("\n")
        got: list[tuple[float, tuple]] = []
        with _creader.Reader(device, max_depth=count + 16) as reader:
            deadline = time.monotonic() + 120
            while len(got) < count and time.monotonic() < deadline:
                for f in reader.poll_batch(100):
                    got.append((time.monotonic(), (f.stream_id, f.seq, f.ts_ns, bytes(f.payload))))
        summary, _ = proc.communicate(timeout=60)
    finally:
        proc.kill()
    return got, summary.strip()


def timing(got: list[tuple[float, tuple]], want: list[tuple]) -> tuple[float, float, float]:
    """(span ratio, p99 and max of |arrival offset - recorded offset| in ms)."""
    first_arrival, first_ts = got[0][0], want[0][2]
    errors = sorted(abs((t - first_arrival) - (frame[2] - first_ts) / 1e9) * 1e3 for t, frame in got)
    recorded = (want[-1][2] - first_ts) / 1e9
    return (got[-1][0] - first_arrival) / recorded, errors[min(len(errors) - 1, int(0.99 * len(errors)))], errors[-1]


def long_capture(directory: str, seconds: float) -> str:
    rng = random.Random(7)
    ts = 1_765_789_200_000_000_000
    frames = []
    seq = 0
    while ts - 1_765_789_200_000_000_000 < seconds * 1e9:
        frames.append(_creader.encode(1 + seq % 3, seq, ts, rng.randbytes(rng.randrange(1, 400))))
        ts += rng.choice([100_000, 1_000_000, 5_000_000, 20_000_000])  # 0.1 to 20 ms apart
        seq += 1
    path = os.path.join(directory, "long.bin")
    with open(path, "wb") as f:
        f.write(b"".join(frames))
    return path


def main() -> int:
    logging.getLogger("creader").addHandler(logging.NullHandler())
    logging.getLogger("creader").propagate = False
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--long-seconds", type=float, default=5.0)
    args = parser.parse_args()
    ok = True
    print(f"command: {' '.join([os.path.basename(sys.executable), *sys.argv])}")
    print(f"load {os.getloadavg()[0]:.1f}\n")
    print(f"{'capture':<10} {'speed':>5} {'run':>3} {'frames':>7} {'equal':>5} {'span/recorded':>13} "
          f"{'offset err p99 ms':>17} {'max ms':>7}")
    with tempfile.TemporaryDirectory() as tmp:
        for name, path, repeats in [("sample", SAMPLE, args.repeats), ("long", long_capture(tmp, args.long_seconds), 1)]:
            want = capture_frames(path)
            for speed in ("0", "1"):
                for run in range(repeats):
                    got, summary = play(path, speed, len(want))
                    equal = [frame for _, frame in got] == want
                    ok &= equal
                    row = f"{name:<10} {speed:>5} {run:>3} {len(got):>7} {str(equal):>5}"
                    if speed == "1":
                        ratio, p99, worst = timing(got, want)
                        ok &= abs(ratio - 1) <= 0.10
                        row += f" {ratio:>13.3f} {p99:>17.2f} {worst:>7.2f}"
                    print(row)
    print("\nframes equal at both speeds, span within 10% at speed 1:", ok)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
