"""Instructions per frame (or per access) of the module's receive paths,
counted by callgrind: exact and unmoved by other load on the machine, so two
builds can be compared on a busy one. Wall-clock figures are reader_bench.py's
and deframe_bench.py's job.

    .venv/bin/python bench/instruction_counts.py [--only NAME ...] [--module-dir DIR ...]

Each case runs its operation a few times and a few more times in two child
processes under callgrind; the difference of the two totals divided by the
difference of the operations is the cost of one, free of start-up. With
several --module-dir options (a directory holding a build of _creader; "" for
the installed one) every case is counted for each build, side by side.

Cases, all at 64-byte payloads:
  deframe          deframe() of a stream, the list dropped
  deframe_columns  deframe_columns() of the same stream
  payload          frame.payload, the view dropped
  stream_id        frame.stream_id
  tuple_field      t[0] of a tuple (what stream_id is compared with)
  memoryview       memoryview() of a 64-byte bytes object (the view's floor)
  pypi             the PyPI decoder (bench/pypi_decoder.py) on the same
                   stream, touching each tuple's stream id and payload length
  replay_batch     a Reader replaying a capture file, consumer loop over
                   poll_batch touching stream_id and len(payload): the I/O
                   thread's decoding and hand-off included
  replay_columns   the same replay through poll_columns
  pty_batch        poll_batch on a pty fed by a peer process, touching each
                   frame as replay_batch does: the live path, inbox hand-off
                   included (the kernel's share is not counted)
  pty_columns      the same through poll_columns
"""

from __future__ import annotations

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[1]

PRELUDE = f"""
import os, sys
sys.path[:0] = [{str(ROOT / "bench")!r}, {str(ROOT / "tests" / "python")!r}]
if os.environ.get("MODULE_DIR"):
    sys.path.insert(0, os.environ["MODULE_DIR"])
import _creader
REPS = int(sys.argv[1])
ONE = _creader.encode(3, 7, 1_765_789_200_123_456_789, bytes(range(1, 65)))
STREAM = ONE * FRAMES
"""

PTY_SETUP = """import subprocess
from creader.ptys import open_raw_pty
master, slave, path = open_raw_pty()"""

# One Reader per repetition on a pty, fed by bench/pty_peer.py in a process
# of its own (callgrind counts this process only).
PTY_BODY = """reader = _creader.Reader(path, max_depth=1 << 20)
reader.start()
peer = subprocess.Popen([sys.executable, {peer!r}, str(master), "throughput", "64", str(FRAMES)],
                        pass_fds=[master], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
got = 0
while got < FRAMES:
    {consume}
reader.stop()
peer.communicate(b"", timeout=600)
assert got == FRAMES and reader.dropped() == 0, (got, reader.dropped())"""

CAPTURE_FILE = "import tempfile\ncapture = tempfile.NamedTemporaryFile()\ncapture.write(STREAM)\ncapture.flush()"


def replay(take: str) -> str:
    """One Reader replaying the capture file to its end; `take` takes a batch
    and counts it into `got`."""
    return f"""
reader = _creader.Reader(capture.name, max_depth=1 << 20)
reader.start()
got = 0
while not reader.exhausted():
{textwrap.indent(take.strip(), "    ")}
reader.stop()
assert got == FRAMES, got
"""


# name: (frames per repetition, setup, one repetition)
CASES = {
    "deframe": (2000, "", "_creader.deframe(STREAM)"),
    "deframe_columns": (2000, "", "_creader.deframe_columns(STREAM)"),
    "payload": (
        2000,
        "frames = _creader.deframe(STREAM)[0]",
        "for f in frames: f.payload",
    ),
    "stream_id": (
        2000,
        "frames = _creader.deframe(STREAM)[0]",
        "for f in frames: f.stream_id",
    ),
    "tuple_field": (
        2000,
        "frames = [(3, 7, 0, b'')] * FRAMES",
        "for f in frames: f[0]",
    ),
    "memoryview": (
        2000,
        "frames = [bytes(64)] * FRAMES; mv = memoryview",
        "for f in frames: mv(f)",
    ),
    "pypi": (
        2000,
        "from pypi_decoder import PypiStreamDecoder",
        "for t in PypiStreamDecoder().feed(STREAM): t[0]; len(t[3])",
    ),
    "replay_batch": (
        5000,
        CAPTURE_FILE,
        replay(
            """
for f in reader.poll_batch(1000):
    f.stream_id
    len(f.payload)
    got += 1"""
        ),
    ),
    "replay_columns": (
        5000,
        CAPTURE_FILE,
        replay(
            """
cols = reader.poll_columns(1000)
cols.stream_id
cols.payload
got += len(cols)"""
        ),
    ),
    "pty_batch": (
        5000,
        PTY_SETUP,
        PTY_BODY.format(
            peer=str(ROOT / "bench" / "pty_peer.py"),
            consume="for f in reader.poll_batch(60000):\n        f.stream_id\n        len(f.payload)\n        got += 1",
        ),
    ),
    "pty_columns": (
        5000,
        PTY_SETUP,
        PTY_BODY.format(
            peer=str(ROOT / "bench" / "pty_peer.py"),
            consume="cols = reader.poll_columns(60000)\n    cols.stream_id\n    cols.payload\n    got += len(cols)",
        ),
    ),
}

LOW_REPS, HIGH_REPS = 1, 4


def script(frames: int, setup: str, body: str) -> str:
    """Everything runs inside a function: names are fast locals, as in a real
    consumer, not module-dict lookups."""
    setup_lines = "\n".join("    " + line for line in setup.strip().splitlines())
    body_lines = "\n".join("        " + line for line in body.strip().splitlines())
    return f"FRAMES = {frames}\n{PRELUDE}\ndef main():\n{setup_lines}\n    for _ in range(REPS):\n{body_lines}\nmain()\n"


def instructions(source: str, reps: int, module_dir: str) -> int:
    with tempfile.NamedTemporaryFile("w", suffix=".py") as f:
        f.write(source)
        f.flush()
        env = dict(os.environ, MODULE_DIR=module_dir, PYTHONHASHSEED="0")
        run = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, f.name, str(reps)],
            env=env,
            capture_output=True,
            text=True,
        )
    if run.returncode != 0:
        raise RuntimeError(f"callgrind run failed:\n{run.stderr[-3000:]}")
    match = re.search(r"Collected : (\d+)", run.stderr)
    if not match:
        raise RuntimeError(f"no instruction count in callgrind's output:\n{run.stderr[-3000:]}")
    return int(match.group(1))


def per_op(name: str, module_dir: str) -> float:
    frames, setup, body = CASES[name]
    source = script(frames, setup, body)
    low = instructions(source, LOW_REPS, module_dir)
    high = instructions(source, HIGH_REPS, module_dir)
    return (high - low) / ((HIGH_REPS - LOW_REPS) * frames)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", nargs="*", choices=sorted(CASES), help="cases to count (default: all)")
    parser.add_argument(
        "--module-dir", action="append", default=None,
        help="a directory holding a build of _creader ('' for the installed one); repeat to compare",
    )
    args = parser.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("instruction_counts: needs valgrind (apt-get install valgrind)")
    dirs = args.module_dir if args.module_dir is not None else [os.environ.get("KELPO_READER_MODULE_DIR", "")]
    names = args.only or list(CASES)
    print(f"# instructions per frame (callgrind, every thread); builds: {', '.join(d or 'installed' for d in dirs)}")
    print(f"{'case':<16}" + "".join(f"{(d or 'installed')[-24:]:>26}" for d in dirs))
    for name in names:
        counts = [per_op(name, d) for d in dirs]
        print(f"{name:<16}" + "".join(f"{c:>26,.0f}" for c in counts), flush=True)


if __name__ == "__main__":
    main()
