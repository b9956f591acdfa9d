"""What a VirtualDevice holds in memory when every plug is filled to its bound
and nothing is ever taken: resident memory after each count of replugs.

    PYTHONPATH=build/py-dev:python .venv/bin/python bench/virtual_device_memory.py [--replugs 15 30] [--max-received-mib 4]

(build/py-dev: the module built from this tree; leave it out to measure the installed one.)

For each plug an application opens the device's path and writes 64 KiB blocks
until nothing more goes in for --idle-ms (the device has read its fill and
stopped, and the pty is full), closes it, and the cable is pulled and plugged
in again. Nobody calls frames(). max_received_bytes bounds what the device may
hold, so resident memory should stay near one bound however many plugs pass.

The table gives, after each count of replugs, what the application wrote in
all, what the device read (stats()["bytes_received"]) and the growth of this
process's resident memory (VmRSS) since just before the first plug was filled:
while the last plug was still full, and once it was pulled and plugged in again.
Which creader and _creader ran is printed with it: set PYTHONPATH to measure
another build.
"""

from __future__ import annotations

import argparse
import errno
import os
import pathlib
import select
import shlex
import sys

import _creader
import creader
from creader.testing import VirtualDevice

MIB = 1 << 20
BLOCK = bytes(range(1, 256)) * 257  # 64 KiB without a zero byte


def resident_bytes() -> int:
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def fill(path: str, idle_ms: int) -> int:
    """Writes to the device at `path` until nothing goes in for `idle_ms`;
    returns the bytes written."""
    fd = os.open(path, os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
    written = 0
    try:
        poller = select.poll()
        poller.register(fd, select.POLLOUT)
        while True:
            try:
                written += os.write(fd, BLOCK)
                continue
            except OSError as error:
                if error.errno != errno.EAGAIN:
                    raise
            if not poller.poll(idle_ms):
                return written
    finally:
        os.close(fd)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--replugs", type=int, nargs="+", default=[15, 30])
    parser.add_argument("--max-received-mib", type=int, default=4)
    parser.add_argument("--idle-ms", type=int, default=300)
    args = parser.parse_args()
    counts = sorted(set(args.replugs))
    print("$ " + shlex.join([os.path.relpath(sys.executable)] + sys.argv), f"(PYTHONPATH={os.environ.get('PYTHONPATH', '')})")
    print(f"creader: {pathlib.Path(creader.__file__).parent}")
    print(f"_creader: {_creader.__file__}")
    print(f"max_received_bytes = {args.max_received_mib} MiB\n")
    print(f"{'replugs':>8} {'written MiB':>12} {'received MiB':>13} {'RSS+ full MiB':>14} {'RSS+ replugged MiB':>19}")
    written = 0
    with VirtualDevice(max_received_bytes=args.max_received_mib * MIB) as device:
        base = resident_bytes()
        for plug in range(1, counts[-1] + 1):
            written += fill(device.path, args.idle_ms)
            full = resident_bytes() - base
            device.unplug()
            device.replug()
            if plug in counts:
                received = device.stats()["bytes_received"]
                replugged = resident_bytes() - base
                print(
                    f"{plug:>8} {written / MIB:>12.1f} {received / MIB:>13.1f} {full / MIB:>14.1f} {replugged / MIB:>19.1f}",
                    flush=True,
                )
    return 0


if __name__ == "__main__":
    sys.exit(main())
