"""The live view of a device: read-only unless asked to ping, and loud about silence."""

import fcntl
import os
import re
import select
import subprocess
import sys
import time

import pytest

import reference_wire as ref
from ptys import PATIENCE, PtyDevice


def start_cli(*args):
    return subprocess.Popen(
        [sys.executable, "-m", "creader", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )


@pytest.mark.parametrize("ping", [False, True], ids=["read-only --frames", "--ping"])
def test_monitor_writes_to_the_device_only_when_asked_to_ping(ping):
    dev = PtyDevice()
    proc = start_cli("monitor", dev.path, "--seconds", "1.5", "--ping" if ping else "--frames")
    heard = b""
    seq = 0
    deadline = time.monotonic() + PATIENCE
    try:
        # Play the peer: a frame every 10 ms, and keep whatever the monitor writes.
        while proc.poll() is None and time.monotonic() < deadline:
            dev.write(ref.encode_framed(1, seq, time.monotonic_ns(), b"telemetry"))
            seq += 1
            if select.select([dev.master], [], [], 0.01)[0]:
                heard += os.read(dev.master, 65536)
        out, err = proc.communicate(timeout=PATIENCE)
    finally:
        dev.close()
    assert proc.returncode == 0, err
    assert out.startswith(f"monitoring {dev.path} ({'sending pings' if ping else 'read-only'}) for 1.5 s\n")
    assert re.search(r"^\s+0\.5s \| s1 +\d+/s .* \| gaps 0", out, re.M), out
    total = int(re.search(r"^\s+total\s+(\d+)", out, re.M).group(1))
    assert total > 10
    assert re.search(r"^\s+1\.0s \| .* \| link up opens 1( \||$)", out, re.M), out
    # The summary's counters are the stopped Reader's final ones (wrapped over lines).
    summary = out[out.index("\nreader: connected False ") :]
    assert re.search(rf"\bframes_in {total}\b", summary), out
    sent = ref.StreamDecoder().feed(heard)
    if ping:
        assert sent and {stream for stream, *_ in sent} == {100}
    else:
        assert heard == b""
        assert re.search(r"^stream 1 seq 0 ts_ns \d+ len 9 \[74 65 6c 65 6d 65 74 72 79\]$", out, re.M), out


@pytest.mark.parametrize("command", ["monitor", "demo"])
def test_a_missing_or_silent_device_is_reported(command):
    missing = subprocess.run(
        [sys.executable, "-m", "creader", command, "/dev/ttyACM-absent", "--seconds", "1"],
        capture_output=True,
        text=True,
        timeout=PATIENCE,
    )
    assert (missing.returncode, missing.stderr) == (2, "creader: /dev/ttyACM-absent: no such file or directory\n")

    dev = PtyDevice()
    try:
        silent = subprocess.run(
            [sys.executable, "-m", "creader", command, dev.path, "--seconds", "1"],
            capture_output=True,
            text=True,
            timeout=PATIENCE,
        )
    finally:
        dev.close()
    assert silent.returncode == 1
    assert silent.stderr == f"creader: {dev.path}: no frames received in 1 s\n"


def test_a_device_that_never_opens_is_told_apart_from_a_silent_one():
    dev = PtyDevice()
    try:
        fcntl.flock(dev.slave, fcntl.LOCK_EX | fcntl.LOCK_NB)  # held by another program: refused
        result = subprocess.run(
            [sys.executable, "-m", "creader", "monitor", dev.path, "--seconds", "0.5"],
            capture_output=True,
            text=True,
            timeout=PATIENCE,
        )
    finally:
        dev.close()
    assert result.returncode == 1
    assert result.stderr.endswith(f"creader: {dev.path}: no frames received in 0.5 s (it never opened)\n")


def test_status_line_shows_the_link_and_only_the_losses_that_happened():
    from creader import live

    stats = {"connected": False, "usb_state": "SUSPENDED", "opens": 3, "bad_cobs": 2, "out_shed": 0}
    line = live.LinkView(one_way_latency=False).status_line(1.0, 0.5, 0, stats)
    assert line.endswith("| gaps 0 | link down usb SUSPENDED opens 3 bad_cobs 2")


def test_a_capture_file_is_replayed_to_its_end():
    from importlib import resources

    # No --seconds: the view ends with the file, as the Reader's replay does.
    sample = resources.files("creader").joinpath("data", "sample_capture.bin")
    result = subprocess.run(
        [sys.executable, "-m", "creader", "monitor", str(sample)], capture_output=True, text=True, timeout=PATIENCE
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"monitoring {sample} (read-only) until its end or Ctrl-C\n")
    assert re.search(r"^\s+total\s+39\s", result.stdout, re.M), result.stdout
