"""A Reader through 50 replugs of a VirtualDevice: nothing lost while plugged
in, counted by the Reader's own stats(); how long each reopen took.

    .venv/bin/python bench/replug_bench.py [--replugs 50] [--frames 2000]

Each time the device is plugged in, it sends --frames frames and the
application sends as many (send with wait_ms, so none is given up), the
application flushes, and both sides take every frame; then the cable is
pulled (unplug) and plugged in again (replug). The reopen time runs from
replug() to wait_connected() returning, which the Reader's path watch decides.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import _creader  # noqa: E402
from creader.testing import VirtualDevice  # noqa: E402

PATIENCE_MS = 20_000


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--replugs", type=int, default=50)
    parser.add_argument("--frames", type=int, default=2000)
    args = parser.parse_args()
    frames = args.frames
    reopen_s: list[float] = []
    problems: list[str] = []
    with VirtualDevice() as device, _creader.Reader(device.path, max_depth=frames * 2) as reader:
        for plug in range(args.replugs + 1):
            if not (reader.wait_connected(PATIENCE_MS) and device.wait_opened(PATIENCE_MS)):
                problems.append(f"plug {plug}: never connected")
                break
            first = plug * frames
            for seq in range(first, first + frames):
                device.send(1, seq, 0, b"from the device %d" % seq)
                reader.send(2, seq, 0, b"from the application %d" % seq, wait_ms=PATIENCE_MS)
            if not reader.flush(PATIENCE_MS):
                problems.append(f"plug {plug}: flush failed")
            got: list[int] = []
            deadline = time.monotonic() + PATIENCE_MS / 1000
            while len(got) < frames and time.monotonic() < deadline:
                got += [f.seq for f in reader.poll_batch(100)]
            sent: list[int] = []
            while len(sent) < frames and time.monotonic() < deadline:
                sent += [f.seq for f in device.frames(100)]
            want = list(range(first, first + frames))
            if got != want or sent != want:
                problems.append(f"plug {plug}: {len(got)} in, {len(sent)} out, not {frames} each in order")
            if plug == args.replugs:
                break
            device.unplug()
            while reader.stats()["connected"]:
                time.sleep(0.001)
            start = time.monotonic()
            device.replug()
            if reader.wait_connected(PATIENCE_MS):
                reopen_s.append(time.monotonic() - start)
    stats = reader.stats()
    total = (args.replugs + 1) * frames

    print(f"command: {' '.join([os.path.basename(sys.executable), *sys.argv])}")
    print(f"{args.replugs} replugs of a VirtualDevice under one Reader, {frames} frames each way per plug; "
          f"load {os.getloadavg()[0]:.1f}")
    print()
    print(f"{'counter':<16} {'value':>9} {'wanted':>9}")
    wanted = {
        "opens": args.replugs + 1,
        "link_deaths": args.replugs,
        "frames_in": total,
        "frames_out": total,
        "inbox_dropped": 0,
        "bad_cobs": 0,
        "bad_frame": 0,
        "bad_header": 0,
        "out_evicted": 0,
        "out_discarded": 0,
        "out_queued": 0,
    }
    for key, value in wanted.items():
        mark = "" if stats[key] == value else "  <- differs"
        print(f"{key:<16} {stats[key]:>9} {value:>9}{mark}")
        if stats[key] != value:
            problems.append(f"{key} {stats[key]}, wanted {value}")
    ordered = sorted(reopen_s)
    print(f"\nreopen after replug: p50 {1e3 * statistics.median(ordered):.2f} ms, "
          f"p99 {1e3 * ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]:.2f} ms, "
          f"max {1e3 * ordered[-1]:.2f} ms over {len(ordered)} replugs")
    print("nothing lost while plugged in" if not problems else "PROBLEMS: " + "; ".join(problems))
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main())
