"""What a Reader says when its inbox overflows: a burst of frames arrives while
the application sleeps, and the inbox keeps only the newest max_depth.

    .venv/bin/python bench/inbox_loss_bench.py [--frames 10000] [--max-depth 4096] [--payload 32]

A VirtualDevice emits --frames frames at once while the application does not
poll; once every byte has been read, the application polls what is left and
stops. Prints how many were received, kept and dropped, and every line the
Reader wrote to standard error (captured from its descriptor 2), with the sum
of the counts those lines told.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import re
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import _creader  # noqa: E402
from creader.testing import VirtualDevice  # noqa: E402

TOLD = re.compile(r"dropped (\d+) oldest")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=10_000)
    parser.add_argument("--max-depth", type=int, default=4096)
    parser.add_argument("--payload", type=int, default=32)
    args = parser.parse_args()

    # The Reader writes its lines straight to descriptor 2: catch them there.
    with tempfile.TemporaryFile() as caught:
        saved = os.dup(2)
        os.dup2(caught.fileno(), 2)
        try:
            with VirtualDevice(max_queued_bytes=64 << 20) as device:
                reader = _creader.Reader(device.path, max_depth=args.max_depth)
                reader.start()
                assert reader.wait_connected(10_000)
                payload = bytes(args.payload)
                burst = b"".join(_creader.encode(1, seq, 0, payload) for seq in range(args.frames))
                device.write(burst)
                while reader.stats()["bytes_in"] < len(burst):  # the application sleeps meanwhile
                    time.sleep(0.01)
                kept = 0
                while batch := reader.poll_batch(0):
                    kept += len(batch)
                reader.stop()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        caught.seek(0)
        lines = caught.read().decode(errors="replace").splitlines()

    stats = reader.stats()
    print(f"command: {' '.join([os.path.basename(sys.executable), *sys.argv])}")
    print(f"frames sent {args.frames}  received {stats['frames_in']}  kept {kept}  dropped() {reader.dropped()}")
    print(f"standard error: {len(lines)} line(s)")
    for line in lines:
        print(f"  {line}")
    told = sum(int(m.group(1)) for line in lines if (m := TOLD.search(line)))
    print(f"drops told in lines: {told} of {reader.dropped()}")


if __name__ == "__main__":
    main()
