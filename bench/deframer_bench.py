"""Deframer.feed against a caller that re-joins the unconsumed tail for
deframe, on a stream read in pieces, in one run.

    .venv/bin/python bench/deframer_bench.py [--piece BYTES]

Two streams per size: frames of 64-byte payloads, and bytes without any zero
(a peer that never sends a delimiter, below the 4 MiB cap). On the second the
re-joining caller copies and rescans the whole tail for every piece, so its
time grows with the square of the size; Deframer keeps the tail itself and
scans each byte for a delimiter once, so its time grows linearly. The columns
are milliseconds for the whole stream, best of three.
"""

from __future__ import annotations

import argparse
import pathlib
import random
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import _creader  # noqa: E402
import reference_wire as ref  # noqa: E402

SIZES_MIB = [0.5, 1, 2, 3.5]


def best_of(repeats: int, fn) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def feed_all(data: bytes, piece: int) -> int:
    d = _creader.Deframer()
    frames = 0
    for at in range(0, len(data), piece):
        frames += len(d.feed(data[at : at + piece]))
    return frames


def rejoin_all(data: bytes, piece: int) -> int:
    tail = b""
    frames = 0
    for at in range(0, len(data), piece):
        joined = tail + data[at : at + piece]
        got, consumed = _creader.deframe(joined)
        frames += len(got)
        tail = joined[consumed:]
    return frames


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--piece", type=int, default=4096, help="bytes per read")
    args = parser.parse_args()
    frame = ref.encode_framed(7, 1, 1, random.Random(1).randbytes(64))
    junk_byte = bytes(random.Random(2).randrange(1, 256) for _ in range(1 << 16))

    print(f"# {' '.join([pathlib.Path(sys.executable).name] + sys.argv)}")
    print(f"{'MiB':>5} {'stream':>9} {'feed ms':>9} {'re-join ms':>11} {'ratio':>7}")
    for mib in SIZES_MIB:
        size = int(mib * (1 << 20))
        streams = {
            "frames": frame * (size // len(frame)),
            "no zero": (junk_byte * (size // len(junk_byte) + 1))[:size],
        }
        for name, data in streams.items():
            assert feed_all(data, args.piece) == rejoin_all(data, args.piece)
            feed_s = best_of(3, lambda: feed_all(data, args.piece))
            rejoin_s = best_of(3, lambda: rejoin_all(data, args.piece))
            print(f"{mib:>5} {name:>9} {feed_s * 1e3:>9.1f} {rejoin_s * 1e3:>11.1f} {rejoin_s / feed_s:>6.1f}x")


if __name__ == "__main__":
    main()
