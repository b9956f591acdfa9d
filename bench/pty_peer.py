"""The peer side of the Reader benchmark, run as its own process so that it
never competes for the measuring process's interpreter lock.

    pty_peer.py MASTER_FD throughput PAYLOAD FRAMES   write pre-encoded frames in 4 KiB chunks
    pty_peer.py MASTER_FD paced PAYLOAD FRAMES RATE   one frame at a time, stamped at write
    pty_peer.py MASTER_FD drain 0 FRAMES              read and count frames sent to it
"""

import os
import select
import sys
import time

import _creader


def main() -> None:
    fd, mode, payload_bytes, frames = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    payload = bytes((i * 7 + 1) % 256 for i in range(payload_bytes))
    os.set_blocking(fd, True)
    if mode == "throughput":
        one = _creader.encode(3, 0, time.time_ns(), payload)
        stream = memoryview(one * frames)
        for at in range(0, len(stream), 4096):
            chunk = stream[at : at + 4096]
            while chunk:
                chunk = chunk[os.write(fd, chunk) :]
    elif mode == "paced":
        interval = 1.0 / float(sys.argv[5])
        next_at = time.monotonic()
        for seq in range(frames):
            next_at += interval
            while (delay := next_at - time.monotonic()) > 0:
                time.sleep(delay)
            os.write(fd, _creader.encode(3, seq, time.time_ns(), payload))
    elif mode == "drain":
        # Counts until all have come or the link has been quiet for a second.
        os.set_blocking(fd, False)
        seen, quiet_since = 0, time.monotonic()
        while seen < frames and time.monotonic() - quiet_since < 1.0:
            if select.select([fd], [], [], 0.1)[0]:
                seen += os.read(fd, 65536).count(0)
                quiet_since = time.monotonic()
        print(seen, flush=True)
    sys.stdin.read()  # keep the master open until the benchmark is done with it


if __name__ == "__main__":
    main()
