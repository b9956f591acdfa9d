"""The recorder: a faithful copy of a device's byte stream that decode reads
back, with the host's receive time of each read in the index beside it."""

import contextlib
import json
import os
import signal
import stat
import struct
import subprocess
import time

import pytest

import reference_wire as ref
from creader import rx_index, simulated_peer
from cli import creader, start
from ptys import PATIENCE, PtyDevice, wait_until


def decoded(path) -> list:
    result = creader("decode", str(path), "--json")
    assert result.returncode == 0, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()]


def index_records(path) -> list[tuple[int, int]]:
    data = (path.parent / (path.name + ".rx")).read_bytes()
    assert data[:16] == b"creadrx\0" + struct.pack("<HHI", 1, 16, 0)
    return list(struct.iter_unpack("<Qq", data[16:]))


def ended(proc: subprocess.Popen) -> None:
    """Ends a recorder that a failed test left running: it would go on
    reopening its device's path, and so take the next pty of that number."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_every_byte_and_its_arrival_are_kept_and_a_signal_ends_with_a_summary(tmp_path, signum):
    frames = [ref.encode_framed(n % 3, n, n * 1000, os.urandom(n * 7)) for n in range(40)]
    corrupt = bytearray(frames[20])
    corrupt[3] ^= 0x55
    frames[20] = bytes(corrupt)
    stream = b"".join(frames) + b"\x05\x01"  # and an unfinished frame at the end
    capture = tmp_path / "link.bin"

    dev = PtyDevice()
    proc = start("record", dev.path, str(capture))
    try:
        assert proc.stdout.readline() == f"recording {dev.path} to {capture} until Ctrl-C\n"
        sent_from = time.time_ns()
        for k in range(0, len(stream), 1000):  # in pieces, as a link delivers them
            dev.write(stream[k : k + 1000])
        assert wait_until(lambda: capture.stat().st_size == len(stream))
        sent_by = time.time_ns()
        proc.send_signal(signum)  # Ctrl-C, or `kill`, `timeout`, a closed terminal: all end it alike
        out, err = proc.communicate(timeout=PATIENCE)
    finally:
        dev.close()
        ended(proc)
    assert proc.returncode == 0, err
    assert capture.read_bytes() == stream
    assert f"{len(stream)} bytes  39 frames  1 bad" in out
    assert "the last 2 bytes are an unfinished frame" in out

    records = index_records(capture)
    ends = [end for end, _ in records]
    assert ends == sorted(set(ends)) and ends[-1] == len(stream)
    assert all(sent_from <= rx <= sent_by for _, rx in records)
    assert f"receive times of {len(records)} reads in {capture}.rx" in out

    rows = decoded(capture)
    want = [f for n, f in enumerate(frames) if n != 20]
    frame_rows = [r for r in rows if r["type"] == "frame"]
    assert [(r["stream_id"], r["seq"], r["ts_ns"], r["payload"]) for r in frame_rows] == [
        (s, n, ts, p.hex()) for s, n, ts, p in ref.StreamDecoder().feed(b"".join(want))
    ]
    # Each frame arrived with the read that held its delimiter.
    for r in frame_rows:
        frame_end = r["offset"] + stream[r["offset"] :].index(0) + 1
        assert r["rx_ns"] == next(rx for end, rx in records if end >= frame_end)
    assert [r for r in rows if r["type"] == "bad"] == [
        {"type": "bad", "offset": len(b"".join(frames[:20])), "len": len(frames[20]) - 1, "reason": "crc_mismatch"}
    ]
    assert rows[-1]["bad_chunks"] == 1 and rows[-1]["frames_with_rx"] == 39


def test_a_simulated_peer_recorded_for_a_while_decodes_without_loss(tmp_path):
    capture = tmp_path / "sim.bin"
    with simulated_peer.SimulatedLink() as link:
        link.start()
        result = creader("record", link.path, str(capture), "--seconds", "1")
    assert result.returncode == 0, result.stderr
    rows = decoded(capture)
    assert rows[-1]["bad_chunks"] == 0
    seqs: dict[int, list[int]] = {}
    for r in rows[:-1]:
        seqs.setdefault(r["stream_id"], []).append(r["seq"])
    assert set(seqs) == {s.stream_id for s in simulated_peer.SIMULATED_STREAMS}
    # The recording started mid-stream, so each stream is a run of consecutive numbers.
    assert all(s == list(range(s[0], s[0] + len(s))) for s in seqs.values())
    assert rows[-1]["frames_with_rx"] == rows[-1]["frames"]


@pytest.mark.parametrize(
    "existing, force",
    [("capture", False), ("index", False), ("capture", True), ("index", True)],
)
def test_existing_files_are_kept_unless_forced(tmp_path, existing, force):
    capture = tmp_path / "kept.bin"
    kept = capture if existing == "capture" else tmp_path / "kept.bin.rx"
    kept.write_bytes(b"earlier")
    dev = PtyDevice()
    try:
        result = creader("record", dev.path, str(capture), "--seconds", "0.3", *(["--force"] if force else []))
    finally:
        dev.close()
    if force:
        assert result.returncode == 0, result.stderr
        assert capture.read_bytes() == b"" and index_records(capture) == []
    else:
        assert (result.returncode, result.stdout) == (2, "")
        assert result.stderr == f"creader: {kept}: already exists (--force overwrites it)\n"
        assert kept.read_bytes() == b"earlier"
        assert sorted(os.listdir(tmp_path)) == [kept.name]  # the other one was not made either


def test_a_file_is_copied_to_its_end(tmp_path):
    sample = sample_path()
    capture = tmp_path / "copy.bin"
    result = creader("record", sample, str(capture))
    assert result.returncode == 0, result.stderr
    with open(sample, "rb") as f:
        assert capture.read_bytes() == f.read()
    assert "2289 bytes  39 frames  1 bad" in result.stdout
    assert index_records(capture)[-1][0] == 2289


def test_a_device_in_use_is_refused(tmp_path):
    import fcntl

    dev = PtyDevice()
    try:
        fcntl.flock(dev.slave, fcntl.LOCK_EX | fcntl.LOCK_NB)  # as a running Reader holds it
        result = creader("record", dev.path, str(tmp_path / "x.bin"), "--seconds", "1")
    finally:
        dev.close()
    assert (result.returncode, result.stderr) == (2, f"creader: {dev.path}: in use by another program\n")
    assert os.listdir(tmp_path) == []


def block_device(tmp):
    with os.scandir("/dev") as entries:
        for entry in entries:
            with contextlib.suppress(OSError):
                if stat.S_ISBLK(entry.stat().st_mode):
                    return entry.path
    pytest.skip("no block device here")


# Paths that are no device to record, and the one line each gets, before any file is made.
BAD_DEVICES = {
    "empty": (lambda tmp: "", "no device given (the path is empty)"),
    "missing": (lambda tmp: tmp / "ttyACM9", "{}: no such file or directory"),
    "directory": (lambda tmp: tmp, "{}: is a directory"),
    "fifo": (lambda tmp: os.mkfifo(tmp / "fifo") or tmp / "fifo", "{}: is a FIFO, not a serial device"),
    "/dev/null": (lambda tmp: "/dev/null", "{}: is a mem device, not a serial device"),
    "block device": (block_device, "{}: is a block device, not a serial device"),
}


@pytest.mark.parametrize("make_path, message", BAD_DEVICES.values(), ids=BAD_DEVICES.keys())
def test_a_path_that_is_no_device_fails_in_one_line_at_once(tmp_path, make_path, message):
    device = str(make_path(tmp_path))
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    started = time.monotonic()
    result = creader("record", device, str(out_dir / "x.bin"), "--seconds", "5")
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == f"creader: {message.format(device)}\n"
    assert os.listdir(out_dir) == []
    assert time.monotonic() - started < 5  # refused, not recorded from for the time asked


BAD_TARGETS = {
    "empty": (lambda tmp, dev: "", "no file given (the path is empty)"),
    "directory": (lambda tmp, dev: str(tmp), "{}: is a directory"),
    "path through a file": (lambda tmp, dev: str(tmp / "file.bin" / "x.bin"), "{}: not a directory"),
    "the device itself": (lambda tmp, dev: dev, "{}: is the device being recorded"),
    "a FIFO nobody reads": (lambda tmp, dev: os.mkfifo(tmp / "fifo") or str(tmp / "fifo"), "{}: a FIFO with no reader"),
}


@pytest.mark.parametrize("make_target, message", BAD_TARGETS.values(), ids=BAD_TARGETS.keys())
def test_a_file_that_cannot_be_made_fails_in_one_line(tmp_path, make_target, message):
    (tmp_path / "file.bin").write_bytes(b"")
    dev = PtyDevice()
    try:
        target = make_target(tmp_path, dev.path)
        before = sorted(os.listdir(tmp_path))
        result = creader("record", dev.path, target, "--seconds", "5", "--force")
    finally:
        dev.close()
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == f"creader: {message.format(target)}\n"
    assert sorted(os.listdir(tmp_path)) == before


def record_until_it_fails(dev: PtyDevice, target: str) -> subprocess.Popen:
    proc = start("record", dev.path, target, "--force")
    chunk = b"".join(ref.encode_framed(1, n, n, bytes(200)) for n in range(50))
    os.set_blocking(dev.master, False)  # a recorder that has ended reads no more
    left = memoryview(chunk)
    deadline = time.monotonic() + PATIENCE
    while proc.poll() is None and time.monotonic() < deadline:
        with contextlib.suppress(BlockingIOError):
            left = left[os.write(dev.master, left) :] or memoryview(chunk)  # whole frames, one after another
        time.sleep(0.01)
    return proc


def recorded_line(out: str) -> str:
    (line,) = [line for line in out.splitlines() if line.startswith("recorded ")]
    return line


def test_a_full_device_as_file_ends_in_one_line_after_the_summary():
    dev = PtyDevice()
    try:
        proc = record_until_it_fails(dev, "/dev/full")
        out, err = proc.communicate(timeout=PATIENCE)
    finally:
        dev.close()
    assert (proc.returncode, err) == (2, "creader: /dev/full: no space left on device\n")
    assert " 0 bytes " in recorded_line(out) and "receive times" not in out  # no index beside a device


@pytest.fixture
def small_disk(tmp_path):
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount_point)], capture_output=True)
    if result.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here: {result.stderr.decode().strip()}")
    yield mount_point
    subprocess.run(["umount", str(mount_point)], check=True)


def test_a_full_disk_ends_in_one_line_with_what_was_written_summed_up_and_indexed(small_disk):
    capture = small_disk / "big.bin"
    dev = PtyDevice()
    try:
        proc = record_until_it_fails(dev, str(capture))
        out, err = proc.communicate(timeout=PATIENCE)
    finally:
        dev.close()
    assert (proc.returncode, err) in {
        (2, f"creader: {capture}: no space left on device\n"),
        (2, f"creader: {capture}.rx: no space left on device\n"),
    }
    size = capture.stat().st_size
    assert f" {size} bytes " in recorded_line(out)
    rows = decoded(capture)
    assert rows[-1]["bytes"] == size
    # The index covers what made it to disk, and never more.
    assert index_records(capture)[-1][0] <= size


def sample_path() -> str:
    from importlib import resources

    return str(resources.files("creader").joinpath("data", "sample_capture.bin"))


@pytest.mark.parametrize("target", ["-", "/dev/stdout"])
def test_a_capture_to_standard_output_holds_the_bytes_alone(tmp_path, target):
    sample = sample_path()
    work = tmp_path / "work"
    work.mkdir()
    with open(tmp_path / "out.bin", "wb") as out:  # a regular file: the case where record wrote an index
        result = creader("record", sample, target, "--force", stdout=out, text=False, cwd=work)
    assert result.returncode == 0, result.stderr
    with open(sample, "rb") as f:
        assert (tmp_path / "out.bin").read_bytes() == f.read()  # the status lines went to standard error
    name = "standard output" if target == "-" else target
    err = result.stderr.decode()
    assert err.startswith(f"recording {sample} to {name} until Ctrl-C\n") and "2289 bytes  39 frames" in err
    assert "receive times" not in err and not os.path.exists("/dev/stdout.rx")  # no index beside a stream
    assert os.listdir(work) == []  # no file named "-"
