"""`creader plot` of captures with many streams: wall time and peak memory
(the command's own maximum RSS) over 3, 2,000 and 5,000 streams, for the
creader package of each --python directory given, in the same run.

    .venv/bin/python bench/plot_bench.py [--frames 20000] [--streams 3 2000 5000] \
        [--python before=/work/main/python --python after=python] [--dir DIR]

Each capture holds --frames frames made with _creader.encode, the streams
taking turns at uneven rates (stream k sends in proportion to 1/(1 + k % 7)),
payloads of 1 to 64 bytes, over 20 s; every 97th frame's successor is lost,
so that sequence gaps are spread over the streams. The pictures are kept in
DIR (default build/plot-bench) as NAME-STREAMS.png, to be looked at.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import random
import shlex
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]

import _creader  # noqa: E402

START_NS = 1_765_789_200_000_000_000
SPAN_NS = 20_000_000_000


def make_capture(path: pathlib.Path, frames: int, streams: int) -> None:
    rng = random.Random(streams)
    weights = [1 / (1 + k % 7) for k in range(streams)]
    senders = rng.choices(range(streams), weights, k=frames)
    seqs = [0] * streams
    out = bytearray()
    for n, sid in enumerate(senders):
        ts = START_NS + n * SPAN_NS // frames
        out += _creader.encode(sid + 1, seqs[sid], ts, rng.randbytes(rng.randrange(1, 65)))
        seqs[sid] += 2 if n % 97 == 0 else 1
    path.write_bytes(out)


def measure(python_dir: str, args: list[str]) -> tuple[float, float]:
    """Wall seconds and peak RSS (MB) of one command, waited for with wait4
    so that its own peak is the one reported."""
    env = dict(os.environ, PYTHONPATH=python_dir)
    started = time.perf_counter()
    process = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    error = process.stderr.read().decode() if process.stderr else ""
    if process.returncode != 0:
        raise SystemExit(f"{shlex.join(args)} failed ({process.returncode}): {error}")
    return elapsed, usage.ru_maxrss / 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=20_000)
    parser.add_argument("--streams", type=int, nargs="+", default=[3, 2000, 5000])
    parser.add_argument(
        "--python",
        action="append",
        metavar="NAME=DIR",
        help="a creader package to time (PYTHONPATH); default: this checkout's, as 'this'",
    )
    parser.add_argument("--dir", type=pathlib.Path, default=ROOT / "build" / "plot-bench")
    args = parser.parse_args()
    pythons = [entry.split("=", 1) for entry in args.python or [f"this={ROOT / 'python'}"]]
    args.dir.mkdir(parents=True, exist_ok=True)

    print("$", shlex.join([os.path.relpath(sys.executable), *sys.argv]))
    print(f"{'package':10} {'streams':>8} {'frames':>8} {'wall s':>8} {'peak MB':>8}  picture")
    for streams in args.streams:
        capture = args.dir / f"capture-{args.frames}-{streams}.bin"
        if not capture.exists():
            make_capture(capture, args.frames, streams)
        for name, directory in pythons:
            picture = args.dir / f"{name}-{streams}.png"
            command = [sys.executable, "-m", "creader", "plot", str(capture), "-o", str(picture)]
            elapsed, peak = measure(str(pathlib.Path(directory).resolve()), command)
            print(f"{name:10} {streams:8} {args.frames:8} {elapsed:8.2f} {peak:8.0f}  {picture}", flush=True)


if __name__ == "__main__":
    main()
