"""The Reader as Python code meets it: with-blocks, frames(), repr, help(),
encode, bad paths and the byte bound on unread frames."""

import logging
import os
import pathlib
import select
import threading
import time

import pytest

import _creader
import reference_wire as ref
from ptys import PATIENCE, PtyDevice, io_threads, poll_all, wait_until


def test_with_block_starts_and_stops_even_on_error(device):
    before = io_threads()
    with pytest.raises(ZeroDivisionError):
        with _creader.Reader(device.path) as r:
            assert isinstance(r, _creader.Reader)
            assert wait_until(lambda: io_threads() == before + 1)
            device.write(_creader.encode(1, 7, 0, b"inside"))
            assert [f.seq for f in poll_all(r, 1)] == [7]
            1 / 0
    assert io_threads() == before
    assert r.poll_batch(1000) == []  # stopped: no waiting


def test_frames_yields_until_stop_and_what_came_before_it(device):
    r = _creader.Reader(device.path)
    r.start()
    seen = []

    def consume():
        seen.extend(f.seq for f in r.frames())

    consumer = threading.Thread(target=consume)
    consumer.start()
    device.write(b"".join(_creader.encode(1, n, 0, b"f") for n in range(20)))
    assert wait_until(lambda: len(seen) == 20)
    r.stop()
    consumer.join(PATIENCE)
    assert not consumer.is_alive()
    assert seen == list(range(20))


def test_frames_timeout_ends_after_silence_and_an_abandoned_iterator_keeps_nothing(device):
    with _creader.Reader(device.path) as r:
        device.write(b"".join(_creader.encode(1, n, 0, b"f") for n in range(5)))
        assert wait_until(lambda: len(r.poll_batch(0, 1)) == 1)  # seq 0
        time.sleep(0.1)
        it = r.frames(timeout_ms=100)
        assert [next(it).seq, next(it).seq] == [1, 2]
        del it
        assert [f.seq for f in r.poll_batch(0)] == [3, 4]

        start = time.monotonic()
        it = r.frames(timeout_ms=100)
        assert list(it) == []
        assert 0.08 < time.monotonic() - start < PATIENCE
        device.write(_creader.encode(1, 9, 0, b"late"))
        assert wait_until(lambda: r.poll_batch(0) != [])
        assert list(it) == []  # an ended iterator stays ended


def test_frames_on_a_reader_never_started_raises():
    r = _creader.Reader("/nonexistent/ttyGS9")
    with pytest.raises(RuntimeError, match="not started"):
        r.frames()
    r.start()
    r.stop()
    assert list(r.frames()) == []  # stopped and drained: ends at once


def test_fileno_is_readable_while_frames_wait_and_for_good_once_stopped(device, reader):
    fd = reader.fileno()
    assert select.select([fd], [], [], 0)[0] == []
    device.write(_creader.encode(1, 1, 0, b"x"))
    assert select.select([fd], [], [], PATIENCE)[0] == [fd]
    assert not reader.exhausted()
    assert len(reader.poll_batch(0)) == 1
    assert select.select([fd], [], [], 0)[0] == []
    reader.stop()
    assert select.select([fd], [], [], 0)[0] == [fd]
    assert reader.exhausted() and reader.fileno() == fd


def test_repr_shows_path_state_and_link():
    r = _creader.Reader("/nonexistent/ttyGS9")
    assert repr(r) == "<_creader.Reader path='/nonexistent/ttyGS9' started=False connected=False>"
    dev = PtyDevice()
    try:
        with _creader.Reader(dev.path) as r:
            assert repr(r) == f"<_creader.Reader path={dev.path!r} started=True connected=True>"
    finally:
        dev.close()
    assert repr(_creader.Reader(b"/tmp/\xff")) == "<_creader.Reader path='/tmp/\\udcff' started=False connected=False>"


def test_help_documents_every_call_and_frame():
    members = [getattr(_creader.Reader, n) for n in vars(_creader.Reader) if not n.startswith("_")]
    for fn in members + [_creader.deframe, _creader.encode]:
        signature, _, text = fn.__doc__.partition("\n")
        assert len(text.strip()) > 30, signature
    assert "max_bytes" in _creader.Reader.__doc__
    assert _creader.__doc__ == "Native GIL-free CDC-ACM frame reader for kelpo_schema."
    assert "deframe()" in _creader.Frame.__doc__
    for field in ("stream_id", "seq", "ts_ns", "payload"):
        signature, _, text = getattr(_creader.Frame, field).__doc__.partition("\n")
        assert signature.startswith("(arg0: ") and len(text.strip()) > 30, field


ENCODE_CASES = [
    (0, 0, 0, b""),
    (1, 2, 3_000_000_004, b"abc"),
    (7, 0, -1_500_000_000, b""),
    (0, 9, -1, b"\x00\x00"),
    (2**32 - 1, 2**32 - 1, 2**63 - 1, bytes(range(256)) * 40),
    (5, 5, -(2**63), b"\x00" * 253 + b"\x01"),
    (3, 4, 5, bytes(253)),  # COBS block edges
    (3, 4, 5, b"\x01" * 254),
    (3, 4, 5, b"\x01" * 508),
]


@pytest.mark.parametrize("message", ENCODE_CASES)
def test_encode_matches_the_independent_reference(message):
    framed = _creader.encode(*message)
    assert framed == ref.encode_framed(*message)
    (frame,), consumed = _creader.deframe(framed)
    assert consumed == len(framed)
    assert (frame.stream_id, frame.seq, frame.ts_ns, bytes(frame.payload)) == message


def test_encode_is_what_send_writes(device):
    with _creader.Reader(device.path) as r:
        r.send(1, 2, 3_000_000_004, "h\u00e9")
        expected = _creader.encode(1, 2, 3_000_000_004, "h\u00e9".encode())
        got = b""
        deadline = time.monotonic() + PATIENCE
        while len(got) < len(expected) and time.monotonic() < deadline:
            if select.select([device.master], [], [], 0.1)[0]:
                got += os.read(device.master, 65536)
        assert got == expected


@pytest.mark.parametrize(
    "args", [(-1, 0, 0, b""), (2**32, 0, 0, b""), (0, 0, 2**63, b""), (0, 0, 0, 5), (0, 0, 0.5, b"")]
)
def test_encode_refuses_what_send_refuses(args):
    with pytest.raises(TypeError):
        _creader.encode(*args)


CAPTURE = [(1, n, n * 1000, b"frame %d" % n) for n in range(50)]


def write_capture(path):
    path.write_bytes(b"".join(_creader.encode(*m) for m in CAPTURE) + _creader.encode(1, 99, 0, b"cut")[:5])


def text_file(tmp):
    (tmp / "notes.txt").write_text("keep me\n")
    return tmp / "notes.txt"


def capture_file(tmp):
    write_capture(tmp / "capture.bin")
    return tmp / "capture.bin"


@pytest.mark.parametrize(
    "make, frames",
    [
        pytest.param(lambda tmp: tmp / "absent", [], id="missing"),
        pytest.param(lambda tmp: tmp, [], id="directory"),
        pytest.param(lambda tmp: "", [], id="empty name"),
        pytest.param(text_file, [], id="mistyped onto a text file"),
        pytest.param(capture_file, CAPTURE, id="capture"),
    ],
)
def test_bad_paths_never_raise_and_files_are_only_read(tmp_path, make, frames):
    path = str(make(tmp_path))
    file = pathlib.Path(path) if path and os.path.isfile(path) else None
    before = file.read_bytes() if file else None
    r = _creader.Reader(path, max_depth=len(CAPTURE))
    r.send(1, 1, 1, b"must not be written")
    with r:
        r.send(1, 2, 2, b"must not be written either")
        got = [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in r.frames(timeout_ms=1000)]
    assert got == frames
    if file:
        assert file.read_bytes() == before
        # Read once: the end of the file ends the iteration, and nothing is replayed.
        assert r.exhausted() and r.dropped() == 0


@pytest.mark.parametrize("path", ["/dev/null\0junk", b"/dev/null\0", "\0"])
def test_a_path_with_a_nul_character_is_refused_like_os_open(path):
    with pytest.raises(ValueError, match="embedded null byte"):
        _creader.Reader(path)
    with pytest.raises(ValueError):
        os.open(path, os.O_RDONLY)


def test_a_capture_replays_once_to_its_end(tmp_path):
    write_capture(tmp_path / "capture.bin")
    with _creader.Reader(str(tmp_path / "capture.bin")) as r:
        start = time.monotonic()
        got = [f.seq for f in r.frames()]  # no time-out: the end of the file ends it
        assert time.monotonic() - start < PATIENCE
        assert got == [m[1] for m in CAPTURE]
        time.sleep(0.7)  # past the quick reopen after a lost link
        assert r.poll_batch(0) == [] and "connected=False" in repr(r)


@pytest.mark.parametrize(
    "take",
    [
        pytest.param(lambda r: [f.seq for f in r.frames()], id="frames"),
        pytest.param(
            lambda r: [f.seq for _ in iter(r.exhausted, True) for f in r.poll_batch(100, max_frames=7)],
            id="poll_batch of 7",
        ),
    ],
)
def test_a_capture_waits_for_a_late_slow_consumer_and_loses_nothing(tmp_path, take):
    count = 300_000
    capture = tmp_path / "capture.bin"
    capture.write_bytes(b"".join(_creader.encode(1 + n % 3, n, n, b"frame %d" % n) for n in range(count)))
    with _creader.Reader(str(capture), max_depth=64) as r:
        assert wait_until(lambda: r.stats()["frames_in"] >= 64)
        time.sleep(0.5)  # the consumer comes late
        got = take(r)
        assert r.dropped() == 0
        assert got == list(range(count))
        assert r.exhausted()


def test_byte_bound_keeps_the_newest_large_frames_and_counts_the_rest(device):
    big = 256 * 1024
    r = _creader.Reader(device.path, max_depth=4096, max_bytes=4 * big + 100)
    with r:
        for n in range(10):
            device.write(_creader.encode(2, n, 0, bytes([n]) * big))
        assert wait_until(lambda: r.dropped() == 6)
        frames = r.poll_batch(0)
        assert [(f.seq, len(f.payload), f.payload[0]) for f in frames] == [(n, big, n) for n in range(6, 10)]
        # A frame bigger than the whole bound is still delivered, alone.
        device.write(_creader.encode(2, 10, 0, bytes(5 * big)))
        assert [f.seq for f in poll_all(r, 1)] == [10]
        assert r.dropped() == 6


def test_max_bytes_is_keyword_only():
    with pytest.raises(TypeError):
        _creader.Reader("/nonexistent", 10, 1000)


def test_a_long_wait_hands_log_lines_to_logging_as_they_come(device):
    arrived = []

    class Keep(logging.Handler):
        def emit(self, record):
            arrived.append(time.monotonic())

    handler = Keep()
    logging.getLogger("creader").addHandler(handler)
    try:
        with _creader.Reader(device.path, log="logging") as r:
            threading.Timer(0.2, device.write, [b"\x05\x11\x22\x00"]).start()  # a corrupt chunk only
            assert r.poll_batch(3000) == []
            ended = time.monotonic()
    finally:
        logging.getLogger("creader").removeHandler(handler)
    assert arrived and arrived[0] < ended - 1  # during the wait, not after it


def test_raw_reader_hands_over_every_byte_as_it_came_with_host_times(device):
    good = _creader.encode(1, 1, 5, b"abc")
    stream = good + b"\x07\x00junk\x00" + good[:-3] + b"\x55" + good[-2:] + good  # junk, a corrupt frame
    before = time.time_ns()
    with _creader.Reader(device.path, raw=True) as reader:
        device.release_slave()
        device.write(stream)
        chunks = []
        assert wait_until(lambda: chunks.extend(reader.poll_raw(100)) or sum(len(c) for _, c in chunks) >= len(stream))
        with pytest.raises(RuntimeError, match="poll_raw"):
            reader.poll_batch(0)
        with pytest.raises(RuntimeError, match="poll_raw"):
            reader.poll_columns(0)
        with pytest.raises(RuntimeError, match="poll_raw"):
            reader.frames()
        stats = reader.stats()
    after = time.time_ns()
    assert b"".join(data for _, data in chunks) == stream
    times = [rx_ns for rx_ns, _ in chunks]
    assert times == sorted(times) and before <= times[0] and times[-1] <= after
    assert stats["bytes_in"] == len(stream) and stats["frames_in"] == 0
    assert stats["bad_frame"] == stats["bad_cobs"] == stats["bad_header"] == 0


def test_poll_raw_needs_a_raw_reader(device):
    with _creader.Reader(device.path) as reader:
        with pytest.raises(RuntimeError, match="raw=True"):
            reader.poll_raw(0)
