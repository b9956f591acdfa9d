"""The floor of the receive paths: what the pieces they cannot do without
cost alone, per frame, from the _creader_floor module (bench/floor_py.cc,
built by scripts/bench.sh into build/bench-module/bench), and the per-access
costs of a Frame's attributes measured the same way from Python.

    .venv/bin/python bench/floor.py [--rounds R]

The pieces: the binding's unique-pointer holder making and dropping a Frame
from a ready Message; one memoryview made and released; pb_decode of a
header; the shared payload string a decoded Message carries; and, for
reference, the whole wire decode of one frame (unstuffing, CRC, pb_decode).
Each path's floor is the sum of the pieces it must use (FLOORS).

_creader must be importable (reader_bench.py puts KELPO_READER_MODULE_DIR
first on the path); set KELPO_FLOOR_MODULE_DIR to find _creader_floor
elsewhere.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
FLOOR_DIR = pathlib.Path(os.environ.get("KELPO_FLOOR_MODULE_DIR", ROOT / "build" / "bench-module" / "bench"))

PIECES = {
    "holder": "Frame made from a ready Message and dropped, through the binding's holder (2000 at a time)",
    "memoryview": "one memoryview made and released",
    "pb_decode": "pb_decode of one header",
    "payload": "a decoded Message's shared payload string made and dropped (2000 at a time)",
    "wire_decode": "unstuffing, CRC and pb_decode of one frame (reference)",
}

# The pieces each path cannot do without, per frame.
FLOORS = {
    "deframe": ("pb_decode", "payload", "holder"),
    "deframe_columns": ("pb_decode",),
    "poll_batch": ("pb_decode", "payload", "holder", "memoryview"),
    "poll_columns": ("pb_decode", "payload"),
    "payload access": ("memoryview",),
}

OPS = 200_000


def load():
    """The _creader_floor module, or None when it has not been built or cannot
    make the Frame of the _creader imported (another build's, for a
    before/after comparison: its Frame is not the type the floor was built
    against). Says which on standard output."""
    if str(FLOOR_DIR) not in sys.path:
        sys.path.append(str(FLOOR_DIR))
    import _creader  # noqa: F401  registers Frame, which the holder figure uses

    try:
        import _creader_floor
    except ImportError:
        print(f"floor pieces: _creader_floor not built in {FLOOR_DIR} (scripts/bench.sh builds it)")
        return None
    try:
        _creader_floor.holder_ns(1, 1)
    except TypeError as refused:
        print(f"floor pieces: not measurable with this _creader ({refused}); they are the same for every build")
        return None
    return _creader_floor


def measure_pieces(module, batch: int = 2000) -> dict[str, float]:
    """CPU ns per operation of each piece, one round; frames are made and
    dropped `batch` at a time (a large batch no longer fits the caches)."""
    scaled = ("holder", "payload")
    pieces = {name: getattr(module, f"{name}_ns")(OPS) for name in PIECES if name not in scaled}
    for name in scaled:
        pieces[name] = getattr(module, f"{name}_ns")(max(OPS, batch), batch)
    return pieces


def floor_of(path: str, pieces: dict[str, float]) -> float:
    return sum(pieces[name] for name in FLOORS[path])


def access_costs(frames: int = 2000, repeats: int = 50) -> dict[str, float]:
    """CPU ns per access from Python, the bare loop subtracted: frame.payload,
    frame.stream_id, and for comparison a tuple's field and memoryview() of a
    bytes object called from Python. Best of five."""
    import _creader

    one = _creader.encode(3, 7, 1_765_789_200_123_456_789, bytes(range(1, 65)))
    batch, _ = _creader.deframe(one * frames)
    tuples = [(3, 7, 0, b"")] * frames
    blobs = [bytes(64)] * frames

    def loop(items):
        for _ in items:
            pass

    def payload(items):
        for f in items:
            f.payload

    def stream_id(items):
        for f in items:
            f.stream_id

    def field(items):
        for t in items:
            t[0]

    def view(items, mv=memoryview):
        for b in items:
            mv(b)

    def best(fn, items) -> float:
        times = []
        for _ in range(5):
            start = time.process_time()
            for _ in range(repeats):
                fn(items)
            times.append((time.process_time() - start) / (repeats * frames) * 1e9)
        return min(times)

    bare = best(loop, batch)
    return {
        "payload": best(payload, batch) - bare,
        "stream_id": best(stream_id, batch) - bare,
        "tuple field": best(field, tuples) - bare,
        "memoryview()": best(view, blobs) - bare,
    }


def span(values, fmt: str) -> str:
    return f"{format(min(values), fmt)}-{format(max(values), fmt)}"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    module = load()
    if module is None:
        sys.exit(2)  # load() said why
    rounds = [measure_pieces(module) for _ in range(args.rounds)]
    print(f"# floor pieces, CPU ns per frame, min-max over {args.rounds} rounds")
    for name, what in PIECES.items():
        print(f"{name:<12} {span([r[name] for r in rounds], '.1f'):>13}  {what}")
    print()
    for path, pieces in FLOORS.items():
        print(f"floor of {path:<16} {span([floor_of(path, r) for r in rounds], '.1f'):>13}  ({' + '.join(pieces)})")


if __name__ == "__main__":
    main()
