"""deframe throughput against a plain-Python decoder and memcpy, in one run.

    .venv/bin/python bench/deframe_bench.py [--mb N]

For each payload size it builds a stream of about N MB of frames and reports
frames/s and MB/s of stream input for deframe, for the Python decoder a user
would write today (Python COBS, binascii.crc_hqx, the protoc-generated
Header), and for ctypes.memmove of the same bytes. The `cost/frame` columns
split deframe's time per frame into the native scan (ExtractFrames alone,
timed by the C++ bench when it is built) and the rest, which is making the
Python Frame objects and the list.
"""

from __future__ import annotations

import argparse
import ctypes
import pathlib
import random
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import _creader  # noqa: E402
import reference_wire as ref  # noqa: E402

SIZES = [16, 64, 256, 1024, 4096]
NATIVE_BENCH = ROOT / "build" / "bench" / "bench" / "extract_frames_bench"


def make_stream(payload_size: int, total_bytes: int) -> tuple[bytes, int]:
    payload = random.Random(1).randbytes(payload_size)
    one = _creader.encode(7, 1, 1_765_789_200_000_000_000, payload)
    count = max(1, total_bytes // len(one))
    return one * count, count


def best_of(repeats: int, fn) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def native_scan_seconds(payload_size: int, total_bytes: int) -> float | None:
    if not NATIVE_BENCH.exists():
        return None
    out = subprocess.run(
        [str(NATIVE_BENCH), str(payload_size), str(total_bytes)], capture_output=True, text=True, check=True
    )
    return float(out.stdout.split()[0])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=float, default=16.0, help="stream size per payload size")
    args = parser.parse_args()
    total = int(args.mb * 1e6)

    print(f"# {' '.join([pathlib.Path(sys.executable).name] + sys.argv)}")
    print(
        f"{'payload':>7} {'deframe f/s':>12} {'MB/s':>8} {'python f/s':>11} {'MB/s':>7} "
        f"{'ratio':>6} {'memcpy MB/s':>12} {'% memcpy':>8} {'scan ns/f':>10} {'objects ns/f':>12}"
    )
    for size in SIZES:
        data, count = make_stream(size, total)
        deframe_s = best_of(9, lambda: _creader.deframe(data))

        # The Python decoder is slow: time it on a slice and scale.
        py_count = max(1, min(count, 20000 if size <= 256 else 4000))
        py_data = data[: len(data) // count * py_count]
        decoder_s = best_of(5, lambda: ref.StreamDecoder().feed(py_data)) * count / py_count

        dst = ctypes.create_string_buffer(len(data))
        src = ctypes.c_char_p(data)
        memcpy_s = best_of(9, lambda: ctypes.memmove(dst, src, len(data)))

        # The scan is timed in another process; where that process's run was
        # slower than deframe's whole call the split says nothing, and is left out.
        scan_s = native_scan_seconds(size, total)
        split = scan_s is not None and scan_s < deframe_s
        scan_ns = f"{scan_s / count * 1e9:10.0f}" if split else f"{'-':>10}"
        rest_ns = f"{(deframe_s - scan_s) / count * 1e9:12.0f}" if split else f"{'-':>12}"
        mb = len(data) / 1e6
        print(
            f"{size:>7} {count / deframe_s:>12,.0f} {mb / deframe_s:>8,.0f} {count / decoder_s:>11,.0f} "
            f"{mb / decoder_s:>7,.1f} {decoder_s / deframe_s:>5.1f}x {mb / memcpy_s:>12,.0f} "
            f"{100 * memcpy_s / deframe_s:>7.1f}% {scan_ns} {rest_ns}"
        )


if __name__ == "__main__":
    main()
