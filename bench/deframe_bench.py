"""deframe and deframe_columns against the strongest decoder a Python user
can assemble from PyPI (the cobs C extension, binascii.crc_hqx, the
upb-backed protobuf Header), a plain-Python decoder and memcpy, in one run.

    .venv/bin/python bench/deframe_bench.py [--mb N] [--repeats R]

For each payload size it builds a stream of about N MB of frames held in
memory and reports CPU per frame (process time) for each decoder, as min-max
over the repeats, and the ratios to the PyPI decoder, each taken within one
repeat: the machine is shared and noisy.
"""

from __future__ import annotations

import argparse
import ctypes
import pathlib
import random
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "bench"))

import _creader  # noqa: E402
import reference_wire as ref  # noqa: E402
from pypi_decoder import BACKEND, PypiStreamDecoder  # noqa: E402

SIZES = [16, 64, 256, 1024, 4096]


def make_stream(payload_size: int, total_bytes: int) -> tuple[bytes, int]:
    payload = random.Random(1).randbytes(payload_size)
    one = _creader.encode(7, 1, 1_765_789_200_000_000_000, payload)
    count = max(1, total_bytes // len(one))
    return one * count, count


def cpu_of(fn) -> float:
    start = time.process_time()
    fn()
    return time.process_time() - start


def span(values, fmt: str) -> str:
    return f"{format(min(values), fmt)}-{format(max(values), fmt)}"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=float, default=16.0, help="stream size per payload size")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    total = int(args.mb * 1e6)

    print(f"# {' '.join([pathlib.Path(sys.executable).name] + sys.argv)}")
    print(f"# pypi decoder: {BACKEND}; CPU ns per frame, min-max over {args.repeats} repeats")
    print(
        f"{'payload':>7} {'deframe':>11} {'columns':>11} {'pypi':>11} {'python':>13} "
        f"{'pypi/deframe':>13} {'pypi/columns':>13} {'deframe MB/s':>12} {'memcpy MB/s':>12}"
    )
    for size in SIZES:
        data, count = make_stream(size, total)
        # The plain-Python decoder is slow: time it on a slice and scale.
        py_count = max(1, min(count, 20000 if size <= 256 else 4000))
        py_data = data[: len(data) // count * py_count]
        dst = ctypes.create_string_buffer(len(data))
        src = ctypes.c_char_p(data)

        rows = {"deframe": [], "columns": [], "pypi": [], "python": [], "memcpy": []}
        for _ in range(args.repeats):
            rows["deframe"].append(cpu_of(lambda: _creader.deframe(data)) / count)
            rows["columns"].append(cpu_of(lambda: _creader.deframe_columns(data)) / count)
            rows["pypi"].append(cpu_of(lambda: PypiStreamDecoder().feed(data)) / count)
            rows["python"].append(cpu_of(lambda: ref.StreamDecoder().feed(py_data)) / py_count)
            start = time.perf_counter()
            ctypes.memmove(dst, src, len(data))
            rows["memcpy"].append(time.perf_counter() - start)

        def ns(name: str) -> str:
            return span([t * 1e9 for t in rows[name]], ".0f")

        def ratio(name: str) -> str:
            return span([p / t for p, t in zip(rows["pypi"], rows[name])], ".1f") + "x"

        mb = len(data) / 1e6
        print(
            f"{size:>7} {ns('deframe'):>11} {ns('columns'):>11} {ns('pypi'):>11} {ns('python'):>13} "
            f"{ratio('deframe'):>13} {ratio('columns'):>13} "
            f"{span([mb / (t * count) for t in rows['deframe']], ',.0f'):>12} "
            f"{span([mb / t for t in rows['memcpy']], ',.0f'):>12}"
        )
    print("targets at 64 B: pypi/deframe >= 7x, pypi/columns >= 15x")


if __name__ == "__main__":
    main()
