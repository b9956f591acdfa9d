"""The live view of a device: read-only unless asked to ping, and loud about silence."""

import fcntl
import os
import re
import select
import time

import pytest

import reference_wire as ref
from cli import creader, start
from ptys import PATIENCE, PtyDevice


@pytest.mark.parametrize("ping", [False, True], ids=["read-only --frames", "--ping"])
def test_monitor_writes_to_the_device_only_when_asked_to_ping(ping):
    dev = PtyDevice()
    proc = start("monitor", dev.path, "--seconds", "1.5", "--ping" if ping else "--frames")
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
    missing = creader(command, "/dev/ttyACM-absent", "--seconds", "1")
    assert (missing.returncode, missing.stderr) == (2, "creader: /dev/ttyACM-absent: no such file or directory\n")

    dev = PtyDevice()
    try:
        silent = creader(command, dev.path, "--seconds", "1")
    finally:
        dev.close()
    assert silent.returncode == 1
    assert silent.stderr == f"creader: {dev.path}: no frames received in 1 s\n"


def test_a_device_that_never_opens_is_told_apart_from_a_silent_one():
    dev = PtyDevice()
    try:
        fcntl.flock(dev.slave, fcntl.LOCK_EX | fcntl.LOCK_NB)  # held by another program: refused
        result = creader("monitor", dev.path, "--seconds", "0.5")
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
    result = creader("monitor", str(sample))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"monitoring {sample} (read-only) until its end or Ctrl-C\n")
    assert re.search(r"^\s+total\s+39\s", result.stdout, re.M), result.stdout


def stream_into(devices, stop):
    """Plays each device as a board that sends a frame on stream 1 every 10 ms."""
    seq = 0
    while not stop.wait(0.01):
        for device in devices:
            device.send(1, seq, time.monotonic_ns(), b"telemetry")
        seq += 1


def test_several_devices_share_one_view_and_one_summary_and_a_silent_one_is_named():
    import threading

    from creader.testing import VirtualDevice

    with VirtualDevice() as a, VirtualDevice() as b, VirtualDevice() as silent:
        stop = threading.Event()
        board = threading.Thread(target=stream_into, args=([a, b], stop))
        board.start()
        try:
            result = creader("monitor", a.path, b.path, silent.path, "--seconds", "1.5")
        finally:
            stop.set()
            board.join()
    out = result.stdout
    assert result.returncode == 1, result.stderr
    assert result.stderr == f"creader: {silent.path}: no frames received in 1.5 s\n"
    assert out.startswith(f"monitoring {a.path}, {b.path}, {silent.path} (read-only) for 1.5 s\n")
    for path in (a.path, b.path):
        assert re.search(rf"^\s+0\.5s \| {re.escape(path)} \| s1 +\d+/s .* \| link up opens 1", out, re.M), out
    assert re.search(rf"^\s+0\.5s \| {re.escape(silent.path)} \| no frames \|", out, re.M), out
    # Each device's summary under its path, then the totals of all.
    totals = []
    for path in (a.path, b.path, silent.path):
        section = out[out.index(f"\n{path}:\n") :]
        totals.append(int(re.search(r"^\s+total\s+(\d+)", section, re.M).group(1)))
        assert "\nreader: connected False " in section
    assert totals[0] > 10 and totals[1] > 10 and totals[2] == 0
    assert re.search(rf"^all 3 devices: {sum(totals)} frames, \d+ bytes, [\d.]+ frames/s, \d+ missing$", out, re.M)


def test_two_captures_are_replayed_side_by_side_to_their_ends(tmp_path):
    from importlib import resources

    sample = resources.files("creader").joinpath("data", "sample_capture.bin").read_bytes()
    paths = [tmp_path / "one.bin", tmp_path / "two.bin"]
    for path in paths:
        path.write_bytes(sample)
    result = creader("monitor", *map(str, paths))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"monitoring {paths[0]}, {paths[1]} (read-only) until their end or Ctrl-C\n")
    assert re.search(r"^all 2 devices: 78 frames, ", result.stdout, re.M), result.stdout


def test_a_device_named_twice_is_refused_in_one_line(tmp_path):
    dev = PtyDevice()
    os.symlink(dev.path, tmp_path / "alias")
    try:
        for args, message in [
            ([dev.path, dev.path], f"creader: {dev.path}: given twice; name each device once\n"),
            ([dev.path, str(tmp_path / "alias")], f"creader: {tmp_path / 'alias'}: given twice (as {dev.path}); name each device once\n"),
        ]:
            result = creader("monitor", *args, "--seconds", "1")
            assert (result.returncode, result.stdout, result.stderr) == (2, "", message)
    finally:
        dev.close()


def test_a_terminal_gets_one_block_of_status_lines_redrawn_in_place():
    import io

    from creader import live

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    out = Terminal()
    watch = live.Watch(out)
    watch._draw(["first a", "first b"])
    watch._draw(["second a", "second b"])
    # The second block goes back to the first one's first line and overwrites it.
    assert out.getvalue() == "\rfirst a\x1b[K\nfirst b\x1b[K\x1b[1F\rsecond a\x1b[K\nsecond b\x1b[K"
