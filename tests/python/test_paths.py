"""What a Reader's path may be: a character device is read and written, a
regular file or a FIFO is replayed and never written, and anything else is
never opened. What becomes of the path is said once, through the Reader's
log, and again only when that changes."""

import logging
import os
import pathlib
import re
import shutil
import subprocess
import threading

import pytest

import _creader
from ptys import PATIENCE, PtyDevice, poll_all, wait_until


@pytest.fixture
def lines():
    """The text of each record the `creader` logger gets, in order."""
    got = []

    class Keep(logging.Handler):
        def emit(self, record):
            got.append(record.getMessage())

    handler = Keep()
    logger = logging.getLogger("creader")
    logger.addHandler(handler)
    try:
        yield got
    finally:
        logger.removeHandler(handler)


@pytest.fixture
def loop_device(tmp_path):
    """A loop block device over a 1 MiB image of random bytes: (device, image, its bytes)."""
    if os.geteuid() != 0 or shutil.which("losetup") is None:
        pytest.skip("needs root and losetup to make a block device")
    image = tmp_path / "disk.img"
    content = os.urandom(1 << 20)
    image.write_bytes(content)
    made = subprocess.run(["losetup", "--find", "--show", str(image)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"no loop device: {made.stderr.strip()}")
    device = made.stdout.strip()
    try:
        yield device, image, content
    finally:
        subprocess.run(["losetup", "--detach", device], check=False)


def test_a_block_device_is_never_opened_let_alone_written(loop_device, lines):
    device, image, content = loop_device
    with _creader.Reader(device, log="logging") as r:
        for n in range(20):
            r.send(1, n, 0, b"must never reach the disk")
        assert r.poll_batch(500) == []
        stats = r.stats()
    subprocess.run(["losetup", "--detach", device], check=True)
    assert image.read_bytes() == content
    assert (stats["opens"], stats["bytes_in"], stats["connected"]) == (0, 0, False)
    assert lines[0] == f"kelpo-schema: {device} is a block device, not a serial link"
    # What was sent is given up, and said: in as many lines as the rate limit made of it.
    gave_up = [re.fullmatch(r"kelpo-schema: gave up (\d+) frames queued to send \(no link took them: "
                            r"it went, never opened, or is read-only\)", line) for line in lines[1:]]
    assert all(gave_up) and sum(int(m[1]) for m in gave_up) == 20, lines


def test_a_fifo_is_a_replay_fed_by_its_writer(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    sent = [_creader.encode(1, n, 0, b"from the writer %d" % n) for n in range(3)]
    with _creader.Reader(str(fifo)) as r:
        for n in range(3):
            r.send(2, n, 0, b"must not come back")

        def feed():
            with open(fifo, "wb") as writer:
                writer.write(b"".join(sent))

        writer = threading.Thread(target=feed)
        writer.start()
        # The writer's end is the replay's end.
        got = [(f.stream_id, f.seq) for f in r.frames(timeout_ms=int(PATIENCE * 1000))]
        writer.join()
        assert got == [(1, 0), (1, 1), (1, 2)]
        assert r.exhausted() and r.dropped() == 0
        assert r.stats()["out_discarded"] == 3


@pytest.mark.parametrize(
    "make, line",
    [
        pytest.param(lambda tmp: str(tmp / "ttyACM0"), "kelpo-schema: waiting for {path} to appear", id="missing"),
        pytest.param(lambda tmp: "/dev/ttyAMC0", "kelpo-schema: waiting for {path} to appear", id="mistyped"),
        pytest.param(lambda tmp: "", "kelpo-schema: an empty path is not a serial link", id="empty"),
        pytest.param(lambda tmp: str(tmp), "kelpo-schema: {path} is a directory, not a serial link", id="directory"),
        pytest.param(lambda tmp: "/dev/null", None, id="a character device"),
    ],
)
def test_what_a_path_is_said_once(tmp_path, lines, make, line):
    path = make(tmp_path)
    if path == "/dev/ttyAMC0" and os.path.exists(path):
        pytest.skip(f"{path} exists here")
    with _creader.Reader(path, log="logging") as r:
        assert r.poll_batch(1500) == []  # tried at least twice: by the constructor and the first Tick
    assert lines == ([line.format(path=path)] if line else [])


def test_said_again_only_when_what_the_path_is_changes(tmp_path, lines):
    path = tmp_path / "usb-kelpo"

    def said(count):
        return wait_until(lambda: len(lines) >= count)

    with _creader.Reader(str(path), log="logging") as r:
        assert said(1)
        path.mkdir()
        assert said(2)
        path.rmdir()
        assert said(3)
        device = PtyDevice()
        try:
            path.symlink_to(device.path)
            device.release_slave()
            device.write(_creader.encode(1, 1, 0, b"here"))
            assert [f.seq for f in poll_all(r, 1)] == [1]
            assert said(4)  # the opening ends the wait that was told
            path.unlink()  # unplugged: the path goes, then the device dies
        finally:
            device.close()
        assert said(5)
    assert lines == [
        f"kelpo-schema: waiting for {path} to appear",
        f"kelpo-schema: {path} is a directory, not a serial link",
        f"kelpo-schema: waiting for {path} to appear",
        f"kelpo-schema: {path} opened, the link is up",
        f"kelpo-schema: waiting for {path} to appear",
    ]
