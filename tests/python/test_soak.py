"""A bounded soak: a peer writing at full rate over a pty while Python polls
and sends, with the process's resident memory sampled throughout."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _creader
from ptys import PtyDevice

SOAK_SECONDS = float(os.environ.get("KELPO_SOAK_SECONDS", "30"))

PEER = textwrap.dedent(
    """
    import os, random, select, sys
    import _creader
    fd, rng = int(sys.argv[1]), random.Random(3)
    payloads = [rng.randbytes(n) for n in (16, 64, 200, 1000, 4000)]
    os.set_blocking(fd, False)
    written = 0
    pending = b""
    while not select.select([sys.stdin], [], [], 0)[0]:
        if not pending:
            pending = b"".join(_creader.encode(1, written + k, 0, payloads[(written + k) % 5]) for k in range(64))
            written += 64
        readable, writable, _ = select.select([fd], [fd], [], 0.1)
        if readable:
            os.read(fd, 65536)  # what the Reader sends
        if writable:
            pending = pending[os.write(fd, pending):]
    while pending:  # finish the last batch: every counted frame goes out
        select.select([], [fd], [], 1)
        pending = pending[os.write(fd, pending):]
    print(written, flush=True)
    sys.stdin.read()
    """
)


def rss_mib() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


@pytest.mark.soak
def test_memory_stays_flat_at_full_rate(capsys):
    dev = PtyDevice()
    r = _creader.Reader(dev.path, max_depth=1024)
    r.start()
    dev.release_slave()
    peer = subprocess.Popen(
        [sys.executable, "-c", PEER, str(dev.master)],
        pass_fds=[dev.master],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    received = 0
    samples = []
    stop_sending = threading.Event()

    def send():
        n = 0
        while not stop_sending.is_set():
            r.send(2, n, n, b"telemetry ack %d" % n)
            n += 1
            time.sleep(0.001)

    sender = threading.Thread(target=send)
    sender.start()
    start = last_sample = time.monotonic()
    try:
        while time.monotonic() - start < SOAK_SECONDS:
            received += len(r.poll_batch(100))
            if time.monotonic() - last_sample >= 0.5:
                samples.append((time.monotonic() - start, rss_mib()))
                last_sample = time.monotonic()
        peer.stdin.write("stop\n")
        peer.stdin.flush()
        written = int(peer.stdout.readline())
        quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < 1.0:
            batch = r.poll_batch(100)
            if batch:
                received += len(batch)
                quiet_since = time.monotonic()
    finally:
        stop_sending.set()
        sender.join()
        peer.communicate("")
        r.stop()
        dev.close()

    warm = [mib for t, mib in samples if t >= SOAK_SECONDS / 4]
    growth = max(warm) - warm[0]
    with capsys.disabled():
        print(
            f"\n== soak {SOAK_SECONDS:.0f} s: {written} frames written, {received} received, "
            f"{r.dropped()} counted as dropped; resident memory after warm-up "
            f"{warm[0]:.1f} MiB -> max {max(warm):.1f} MiB (growth {growth:.1f} MiB)"
        )
    assert received + r.dropped() == written  # nothing lost without account
    assert growth < 8, samples
