"""Replaying a capture with the Reader: frames delivered, frames dropped and
time taken, for a consumer that iterates frames() at once and for one that
starts late.

    .venv/bin/python bench/replay_bench.py [--frames N] [--late S] [--max-depth D]

The capture (N frames of four streams with short payloads, made with
_creader.encode) is written to a temporary file once. Set
KELPO_READER_MODULE_DIR to a directory holding another build of _creader
(say, one built from main) to measure that build instead.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

if os.environ.get("KELPO_READER_MODULE_DIR"):
    sys.path.insert(0, os.environ["KELPO_READER_MODULE_DIR"])

import _creader  # noqa: E402


def write_capture(path: str, frames: int) -> int:
    with open(path, "wb") as out:
        for start in range(0, frames, 100_000):
            out.write(
                b"".join(
                    _creader.encode(1 + n % 4, n, n * 1000, b"payload %07d" % n)
                    for n in range(start, min(frames, start + 100_000))
                )
            )
    return os.path.getsize(path)


def replay(path: str, max_depth: int, late_s: float) -> tuple[int, int, float]:
    """(frames delivered, dropped(), seconds from the first take to the end)."""
    with _creader.Reader(path, max_depth=max_depth) as reader:
        time.sleep(late_s)
        start = time.monotonic()
        delivered = sum(1 for _ in reader.frames())
        return delivered, reader.dropped(), time.monotonic() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=2_260_000)
    parser.add_argument("--late", type=float, default=0.5)
    parser.add_argument("--max-depth", type=int, default=4096)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "capture.bin")
        size = write_capture(path, args.frames)
        print(f"capture: {args.frames} frames, {size / 2**20:.1f} MiB; max_depth {args.max_depth}")
        for what, late in (("at once", 0.0), (f"{args.late} s late", args.late)):
            delivered, dropped, seconds = replay(path, args.max_depth, late)
            print(
                f"frames() {what:>10}: {delivered} delivered, {dropped} dropped, {seconds:.2f} s "
                f"({delivered / seconds / 1e6:.2f} M frames/s)"
            )


if __name__ == "__main__":
    main()
