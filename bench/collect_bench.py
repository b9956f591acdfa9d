"""Ways of collecting a Reader's frames, compared on a replayed capture.

    .venv/bin/python bench/collect_bench.py [--frames N] [--payload BYTES]

A Reader opened on a regular file replays it once, as fast as its I/O thread
reads; each method collects every frame until the end of the file. Figures
are frames/s of the whole replay (reading, decoding and collecting), best of
three; deframe of the whole file in one call, on one thread, is given beside.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import pathlib
import sys
import tempfile
import time

import _creader
from creader import aio


def by_poll_batch(reader) -> int:
    got = 0
    while not reader.exhausted():
        got += len(reader.poll_batch(100))
    return got


def by_frames(reader) -> int:
    return sum(1 for _ in reader.frames())


def by_aio_frames(reader) -> int:
    async def collect():
        return sum([1 async for _ in aio.frames(reader)])

    return asyncio.run(collect())


def replay(path: str, frames: int, collect) -> float:
    with _creader.Reader(path, max_depth=frames, max_bytes=1 << 40) as reader:
        start = time.perf_counter()
        got = collect(reader)
        took = time.perf_counter() - start
    assert got == frames and reader.dropped() == 0, (got, reader.dropped())
    return frames / took


def deframe_whole(path: str, frames: int) -> float:
    data = pathlib.Path(path).read_bytes()
    start = time.perf_counter()
    got, _ = _creader.deframe(data)
    took = time.perf_counter() - start
    assert len(got) == frames
    return frames / took


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=200_000)
    parser.add_argument("--payload", type=int, default=64)
    args = parser.parse_args()
    print(f"# {pathlib.Path(sys.executable).name} {' '.join(sys.argv)}")
    payload = bytes(range(256)) * (args.payload // 256 + 1)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "capture.bin")
        pathlib.Path(path).write_bytes(
            b"".join(_creader.encode(1, n, n, payload[: args.payload]) for n in range(args.frames))
        )
        rows = [("deframe, one call", lambda: deframe_whole(path, args.frames))]
        for name, collect in (("poll_batch(100)", by_poll_batch), ("frames()", by_frames), ("aio.frames()", by_aio_frames)):
            rows.append((name, lambda collect=collect: replay(path, args.frames, collect)))
        print(f"{'method':<22} {'frames/s':>11}")
        for name, run in rows:
            print(f"{name:<22} {max(run() for _ in range(3)):>11,.0f}")


if __name__ == "__main__":
    main()
