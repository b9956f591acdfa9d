"""`creader play CAPTURE DEVICE` into a device that reads slowly: how many
frames reach the far end, and what `play` says about it.

    PYTHONPATH=python .venv/bin/python bench/play_slow_device_bench.py [--rate 15000]
        [--frames 300] [--payload 600] [--creader-path DIR]

The device is a pty: `play` opens its slave path through a Reader, and this
script plays the far end on the master, reading at most --rate bytes a second
(a token bucket refilled every 10 ms) and decoding the frames. The capture is
--frames frames of --payload bytes. `play` runs as its own process with
--creader-path first on its path (default: this checkout's python/), so an
older checkout's package can be measured the same way. The far end stops
when `play` has exited and nothing more comes for 2 s.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import select
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import _creader  # noqa: E402
from creader.ptys import open_raw_pty  # noqa: E402


def slow_far_end(master: int, rate: float, proc: subprocess.Popen[str]) -> int:
    """Reads `master` at `rate` bytes a second; the frames decoded."""
    deframer = _creader.Deframer(log="logging")
    frames = 0
    budget = 0.0
    last = time.monotonic()
    quiet_since: float | None = None
    while True:
        now = time.monotonic()
        budget = min(budget + (now - last) * rate, rate * 0.1)  # at most 100 ms of burst
        last = now
        if proc.poll() is not None and quiet_since is not None and now - quiet_since > 2.0:
            return frames
        ready = select.select([master], [], [], 0.01)[0]
        if not ready or budget < 1:
            if quiet_since is None and proc.poll() is not None:
                quiet_since = now
            time.sleep(0.01)
            continue
        try:
            data = os.read(master, int(budget))
        except OSError:  # EIO: the Reader has closed the port and everything it left is read
            if proc.poll() is not None:
                return frames
            time.sleep(0.01)
            continue
        budget -= len(data)
        frames += len(deframer.feed(data))
        quiet_since = None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rate", type=float, default=15000.0, help="bytes a second the far end reads")
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--payload", type=int, default=600)
    parser.add_argument("--creader-path", default=str(ROOT / "python"))
    args = parser.parse_args()
    print(f"command: {' '.join([os.path.basename(sys.executable), *sys.argv])}")
    print(f"load {os.getloadavg()[0]:.1f}; creader from {args.creader_path}")
    with tempfile.TemporaryDirectory() as tmp:
        capture = os.path.join(tmp, "capture.bin")
        with open(capture, "wb") as f:
            payload = bytes(range(256)) * (args.payload // 256 + 1)
            f.write(b"".join(_creader.encode(1, n, n * 1_000_000, payload[: args.payload]) for n in range(args.frames)))
        size = os.path.getsize(capture)
        master, slave, path = open_raw_pty()
        os.close(slave)  # the Reader is to be the slave's only holder
        env = {**os.environ, "PYTHONPATH": args.creader_path}
        start = time.monotonic()
        proc = subprocess.Popen(
            [sys.executable, "-m", "creader", "play", capture, path, "--speed", "0"],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )
        try:
            arrived = slow_far_end(master, args.rate, proc)
            out, err = proc.communicate(timeout=60)
        finally:
            proc.kill()
            os.close(master)
        seconds = time.monotonic() - start
    print(f"capture: {args.frames} frames, {size} bytes; far end reads {args.rate:g} B/s "
          f"(all of it takes {size / args.rate:.1f} s)")
    print(f"frames arrived: {arrived} of {args.frames} in {seconds:.1f} s")
    print(f"play exit status: {proc.returncode}")
    print(f"play said: {out.strip().splitlines()[-1] if out.strip() else '(nothing)'}")
    for line in err.strip().splitlines():
        print(f"play stderr: {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
