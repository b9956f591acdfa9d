"""Diagnostic lines: never blocking the I/O thread, never flooding, and
routed to Python's logging on request."""

import json
import logging
import os
import pathlib
import re
import select
import subprocess
import sys
import threading
import time

import pytest

import _creader
import reference_wire as ref
from ptys import PATIENCE, PtyDevice, poll_all, wait_until

TESTS = pathlib.Path(__file__).resolve().parent
BAD_CHUNK = b"\x05\x01\x00"  # a block that runs past its chunk: "COBS decode failed (2 bytes)"
SUMMARY = re.compile(rb"^kelpo-schema: (\d+) diagnostics suppressed$", re.M)
COBS_LINE = b"kelpo-schema: COBS decode failed (2 bytes)\n"

# The peer: one good frame, `bad` bad chunks, then ten good frames. Prints
# what arrived and how long stop() took.
PEER_FLOOD = """
import json, sys, time
sys.path.insert(0, sys.argv[1])
import _creader
import reference_wire as ref
from ptys import PtyDevice, poll_all

bad = int(sys.argv[2])
dev = PtyDevice()
r = _creader.Reader(dev.path)
r.start()
dev.write(ref.encode_framed(1, 0, 0, b"before"))
first = poll_all(r, 1)
flood_start = time.monotonic()
flood = b"\\x05\\x01\\x00" * bad
for at in range(0, len(flood), 1 << 16):
    dev.write(flood[at : at + (1 << 16)])
dev.write(b"".join(ref.encode_framed(1, n, 0, b"after") for n in range(1, 11)))
after = poll_all(r, 10)
flood_s = time.monotonic() - flood_start
started = time.monotonic()
r.stop()
stop_s = time.monotonic() - started
stats = r.stats()
print(json.dumps({"seqs": [f.seq for f in first + after], "stop_s": stop_s, "flood_s": flood_s, "stats": stats}), flush=True)
dev.close()
"""


def run_peer_flood(bad: int, stderr) -> dict:
    child = subprocess.Popen(
        [sys.executable, "-c", PEER_FLOOD, str(TESTS), str(bad)], stdout=subprocess.PIPE, stderr=stderr
    )
    try:
        ready, _, _ = select.select([child.stdout], [], [], PATIENCE * 3)
        assert ready, "the child hung"
        result = json.loads(child.stdout.readline())
        assert child.wait(PATIENCE) == 0
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
    return result


def test_peer_flood_with_stderr_an_undrained_pipe():
    """The fault: diagnostic writes to a pipe nobody reads blocked the I/O
    thread for good. Now a full pipe costs lines, never progress."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    while True:  # full before the child starts: every line would block
        try:
            os.write(write_end, bytes(4096))
        except BlockingIOError:
            break
    os.set_blocking(write_end, True)  # as a child's inherited stderr is
    try:
        result = run_peer_flood(5000, write_end)
    finally:
        os.close(write_end)
        os.close(read_end)
    assert result["seqs"] == list(range(11))
    assert result["stop_s"] < 5.0  # promptly; loose for a loaded machine
    assert result["stats"]["bad_cobs"] == 5000
    assert result["stats"]["diagnostics_suppressed"] > 0


def test_a_flood_costs_a_bounded_number_of_lines_all_counted(tmp_path):
    err_path = tmp_path / "stderr"
    with open(err_path, "wb") as err:
        result = run_peer_flood(200_000, err)
    assert result["seqs"] == list(range(11))
    text = err_path.read_bytes()
    lines = text.splitlines(keepends=True)
    summaries = [int(n) for n in SUMMARY.findall(text)]
    cobs_lines = lines.count(COBS_LINE)
    assert cobs_lines + len(summaries) == len(lines), text[:500]
    # About ten lines a second, plus one summary a second, plus the last.
    seconds = result["flood_s"] + result["stop_s"] + 2
    assert len(lines) <= 12 * seconds
    # Every bad chunk is either a line or counted in a summary.
    assert cobs_lines + sum(summaries) == 200_000
    assert (result["stats"]["bad_cobs"], result["stats"]["diagnostics_suppressed"]) == (200_000, sum(summaries))


@pytest.fixture
def creader_records():
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record, threading.get_ident()))

    handler = Keep()
    logger = logging.getLogger("creader")
    logger.addHandler(handler)
    try:
        yield records
    finally:
        logger.removeHandler(handler)


def test_reader_lines_go_to_logging_on_request(creader_records, capfd):
    dev = PtyDevice()
    r = _creader.Reader(dev.path, log="logging")
    r.start()
    try:
        dev.write(BAD_CHUNK + ref.encode_framed(1, 1, 0, b"good"))
        assert [f.seq for f in poll_all(r, 1)] == [1]
        # Delivered without any further call into the Reader: a Python thread
        # (this one, the main thread) takes them while it runs.
        assert wait_until(lambda: creader_records)
    finally:
        r.stop()
        dev.close()
    (record, thread), = creader_records
    assert (record.name, record.levelno) == ("creader", logging.WARNING)
    assert record.getMessage() == "kelpo-schema: COBS decode failed (2 bytes)"
    assert record.device == dev.path
    assert thread == threading.main_thread().ident
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("bad", ["syslog", "", "LOGGING"])
def test_unknown_log_target_is_refused(bad):
    with pytest.raises(ValueError, match="^Reader\\(\\): log takes 'stderr' or 'logging', got str "):
        _creader.Reader("/nonexistent", log=bad)


def test_records_name_their_device_and_a_deframers_name_none(creader_records, tmp_path):
    devs = [PtyDevice() for _ in range(2)]
    # A path the locale cannot decode is named as os.fsdecode names it.
    odd = os.fsencode(tmp_path) + b"/tty\xff"
    os.symlink(devs[1].path, odd)
    readers = [_creader.Reader(devs[0].path, log="logging"), _creader.Reader(odd, log="logging")]
    try:
        for r in readers:
            r.start()
        for n, (dev, r) in enumerate(zip(devs, readers)):
            dev.write(BAD_CHUNK + ref.encode_framed(1, n, 0, b"good"))
            assert [f.seq for f in poll_all(r, 1)] == [n]
    finally:
        for r in readers:
            r.stop()
        for dev in devs:
            dev.close()
    _creader.Deframer(log="logging").feed(BAD_CHUNK)
    assert wait_until(lambda: len(creader_records) == 3)
    assert sorted(str(record.device) for record, _ in creader_records) == sorted(
        [devs[0].path, os.fsdecode(odd), "None"]
    )
    assert [record.getMessage() for record, _ in creader_records] == ["kelpo-schema: COBS decode failed (2 bytes)"] * 3


INBOX_FULL = re.compile(r"^kelpo-schema: inbox full: dropped (\d+) oldest (frames|reads) unread", re.M)


@pytest.mark.parametrize("raw", [False, True], ids=["frames", "raw reads"])
def test_what_the_inbox_gives_up_is_told_with_its_count(capfd, raw):
    # The application sleeps through a burst: the inbox keeps the newest 8.
    dev = PtyDevice()
    r = _creader.Reader(dev.path, max_depth=8, raw=raw)
    r.start()
    err = ""

    def told_yet() -> bool:
        nonlocal err
        err += capfd.readouterr().err
        return INBOX_FULL.search(err) is not None

    try:
        burst = b"".join(ref.encode_framed(1, seq, 0, bytes(1000)) for seq in range(300))
        dev.write(burst)
        assert wait_until(told_yet)  # while it sleeps, not only at stop()
        assert wait_until(lambda: r.stats()["bytes_in"] == len(burst))
    finally:
        r.stop()
        dev.close()
    err += capfd.readouterr().err
    told = INBOX_FULL.findall(err)
    assert {kind for _, kind in told} == {"reads" if raw else "frames"}, err
    # Every loss is in a line, the first at once and the rest added up.
    assert sum(int(n) for n, _ in told) == r.dropped() > 0, err


def test_a_link_coming_back_is_told_once_per_opening(capfd):
    from creader.testing import VirtualDevice

    with VirtualDevice() as device:
        r = _creader.Reader(device.path)
        r.start()
        try:
            assert r.wait_connected(int(PATIENCE * 1000))
            for n in range(2):
                # A link that carried data: one that dies before its first byte is not told at each reopen.
                device.send(1, n, 0, b"live")
                assert [f.seq for f in r.poll_batch(int(PATIENCE * 1000))] == [n]
                device.unplug()
                assert wait_until(lambda: not r.stats()["connected"])
                device.replug()
                assert r.wait_connected(int(PATIENCE * 1000))
            # Stopped and started again: the Reader closed the link itself.
            r.stop()
            r.start()
            assert r.wait_connected(int(PATIENCE * 1000))
        finally:
            r.stop()
    err = capfd.readouterr().err
    back = f"kelpo-schema: {device.path} opened again, the link is up again\n"
    assert err.count(back) == 2, err
    assert err.count("kelpo-schema: ") == err.count(back) + err.count(f"waiting for {device.path} to appear"), err
