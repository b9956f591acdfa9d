"""A small program that uses every public name of _creader as a typed application would.

test_typing.py type-checks it with mypy --strict against the installed stubs and
runs it against the built module; scripts/wheel.sh runs it as the smoke test of
an installed wheel. It imports only the standard library and the installed package.
A new public name belongs here too (test_typing.py says which are missing).
"""

import asyncio
import os
import pathlib
import select
import tempfile
import time
from typing import assert_type

import _creader
import creader
from creader import aio
from creader.devices import Port
from creader.ptys import open_raw_pty
from creader.testing import VirtualDevice

# Two frames as a peer writes them: (stream 7, seq 42, 1_700_000_000_123_456_789 ns,
# b"kelpo") and (stream 1, seq 2, 3 ns, empty payload), then half of a third frame.
KNOWN_STREAM = bytes.fromhex(
    "1a110807102a1a0b0880e2cfaa0610959aef3a6b656c706f9eec00"
    "0c08080110021a0210034de700"
)
PARTIAL_TAIL = b"\x1a\x11\x08"


def check_frame(frame: _creader.Frame, stream_id: int, seq: int, ts_ns: int, payload: bytes) -> None:
    got = (
        assert_type(frame.stream_id, int),
        assert_type(frame.seq, int),
        assert_type(frame.ts_ns, int),
        bytes(assert_type(frame.payload, memoryview)),
    )
    assert got == (stream_id, seq, ts_ns, payload), got
    assert bytes(memoryview(frame)) == payload  # the frame's buffer is its payload


def check_deframe() -> None:
    frames, consumed = assert_type(_creader.deframe(KNOWN_STREAM + PARTIAL_TAIL), tuple[list[_creader.Frame], int])
    assert consumed == len(KNOWN_STREAM), consumed
    assert len(frames) == 2
    check_frame(frames[0], 7, 42, 1_700_000_000_123_456_789, b"kelpo")
    check_frame(frames[1], 1, 2, 3, b"")
    assert _creader.deframe(bytearray(KNOWN_STREAM))[1] == len(KNOWN_STREAM)


def check_columns() -> None:
    """deframe_columns: the same two frames as columns, no object per frame."""
    cols, consumed = assert_type(
        _creader.deframe_columns(KNOWN_STREAM + PARTIAL_TAIL), tuple[_creader.FrameColumns, int]
    )
    assert consumed == len(KNOWN_STREAM) and len(cols) == 2, consumed
    assert assert_type(cols.stream_id, memoryview).tolist() == [7, 1]
    assert assert_type(cols.seq, memoryview).tolist() == [42, 2]
    assert assert_type(cols.ts_ns, memoryview).tolist() == [1_700_000_000_123_456_789, 3]
    assert assert_type(cols.offsets, memoryview).tolist() == [0, 5, 5]
    assert bytes(assert_type(cols.payload, memoryview)) == b"kelpo"


def check_deframer() -> None:
    """The same stream fed in two pieces cut inside the first frame."""
    deframer = _creader.Deframer(log="stderr")
    frames = assert_type(deframer.feed(KNOWN_STREAM[:5]), list[_creader.Frame])
    assert frames == []
    frames += deframer.feed(KNOWN_STREAM[5:] + PARTIAL_TAIL)
    assert len(frames) == 2
    check_frame(frames[0], 7, 42, 1_700_000_000_123_456_789, b"kelpo")
    check_frame(frames[1], 1, 2, 3, b"")
    stats = assert_type(deframer.stats(), dict[str, int])
    assert (stats["frames"], stats["bytes"], stats["tail_bytes"]) == (2, len(KNOWN_STREAM) + 3, 3), stats

    # Located columns, and the chunks dropped on the way with their offsets.
    locating = _creader.Deframer(report_bad=True)
    bad = b"\x05\x11\x22\x00"  # does not unstuff
    cols = assert_type(locating.feed_columns(bad + KNOWN_STREAM), _creader.FrameColumns)
    assert [len(cols), *cols.stream_start.tolist()] == [2, len(bad), len(bad) + KNOWN_STREAM.index(0) + 1], cols.stream_start.tolist()
    assert assert_type(cols.stream_end, memoryview).tolist()[-1] == len(bad + KNOWN_STREAM)
    assert assert_type(locating.take_bad(), list[tuple[int, int, str]]) == [(0, 3, "cobs")]
    assert_type(locating.finish(), None)  # the stream has ended: nothing was being given up
    assert locating.take_bad() == []


def read_until(fd: int, size: int, deadline: float) -> bytes:
    data = b""
    while len(data) < size and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.1)[0]:
            data += os.read(fd, 65536)
    return data


def check_reader_over_pty() -> None:
    """The Reader on a pty's slave end; this program plays the peer on the master."""
    master, slave, path = open_raw_pty()
    reader = _creader.Reader(path, max_depth=16, log="stderr")
    os.close(slave)
    deadline = time.monotonic() + 20
    try:
        reader.start()
        assert assert_type(reader.wait_connected(5000), bool)
        reader.send(7, 42, 1_700_000_000_123_456_789, b"kelpo")
        assert assert_type(reader.try_send(1, 2, 3, ""), bool)  # room for it: queued
        assert assert_type(reader.flush(5000), bool)
        sent = read_until(master, len(KNOWN_STREAM), deadline)
        assert sent == KNOWN_STREAM, sent.hex()

        os.write(master, KNOWN_STREAM)
        frames: list[_creader.Frame] = []
        while len(frames) < 2 and time.monotonic() < deadline:
            frames += assert_type(reader.poll_batch(100, max_frames=2), list[_creader.Frame])
        assert len(frames) == 2
        check_frame(frames[0], 7, 42, 1_700_000_000_123_456_789, b"kelpo")
        check_frame(frames[1], 1, 2, 3, b"")
        assert assert_type(reader.dropped(), int) == 0
    finally:
        reader.stop()
        os.close(master)
    assert reader.poll_batch(0) == []
    assert len(assert_type(reader.poll_columns(0), _creader.FrameColumns)) == 0
    stats = reader.stats()  # a ReaderStats, which exists only in the stubs
    assert not assert_type(stats["connected"], bool)
    assert (stats["frames_in"], stats["frames_out"], stats["out_queued"]) == (2, 2, 0), stats


def check_capture_replay() -> None:
    """encode writes what send writes; a regular file replays once through a with-block."""
    encoded = assert_type(_creader.encode(7, 42, 1_700_000_000_123_456_789, b"kelpo"), bytes)
    assert encoded + _creader.encode(1, 2, 3, b"") == KNOWN_STREAM
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "capture.bin")
        with open(path, "wb") as capture:
            capture.write(KNOWN_STREAM + PARTIAL_TAIL)
        with _creader.Reader(path, max_bytes=1 << 20) as reader:
            assert assert_type(reader.fileno(), int) >= 0
            frames = list(assert_type(reader.frames(timeout_ms=5000), _creader.FrameIterator))
            assert assert_type(reader.exhausted(), bool)  # the end of the file ended it
        # raw=True: the bytes as they came, each read with the host's receive time.
        # creader re-exports the module's names; a path may be any os.PathLike.
        with creader.Reader(pathlib.Path(path), raw=True) as raw:
            chunks: list[tuple[int, bytes]] = []
            while not raw.exhausted():
                chunks += assert_type(raw.poll_raw(100), list[tuple[int, bytes]])
        assert b"".join(data for _, data in chunks) == KNOWN_STREAM + PARTIAL_TAIL
    assert len(frames) == 2
    check_frame(frames[0], 7, 42, 1_700_000_000_123_456_789, b"kelpo")
    check_frame(frames[1], 1, 2, 3, b"")


def check_applications() -> None:
    """A VirtualDevice plays the board; an asyncio service reads and sends through creader.aio."""
    ports = assert_type(creader.list_devices(), list[Port])
    assert all(p.side in ("host", "gadget") and p.path for p in ports), ports
    try:
        creader.find_device(serial_number="no such serial number", vid=0x1209, pid=0x0001)
        raise AssertionError("found a device that cannot be there")
    except LookupError:
        pass

    async def service(device: VirtualDevice) -> list[int]:
        async with aio.open(device.path, max_depth=64) as reader:
            assert assert_type(await aio.wait_connected(reader, 5000), bool)
            await aio.send(reader, 7, 42, 1_700_000_000_123_456_789, b"kelpo", timeout_ms=1000)
            assert assert_type(await aio.flush(reader, 5000), bool)
            device.send(1, 2, 3, b"")
            columns = assert_type(await aio.poll_columns(reader, 5000, max_frames=1), _creader.FrameColumns)
            batch = assert_type(await aio.poll_batch(reader, 0), list[_creader.Frame])
            return columns.seq.tolist() + [f.seq for f in batch]

    with VirtualDevice(max_queued_bytes=1 << 20, max_received_bytes=1 << 20) as device:
        assert assert_type(device.path, str) and assert_type(device.plugged, bool)
        assert not assert_type(device.opened, bool)
        assert asyncio.run(service(device)) == [2]
        sent = assert_type(device.frames(5000, max_frames=1), list[_creader.Frame])
        check_frame(sent[0], 7, 42, 1_700_000_000_123_456_789, b"kelpo")
        device.unplug()
        device.replug()
        with _creader.Reader(device.path) as reader:
            assert device.wait_opened(5000) and reader.wait_connected(5000)
            device.write(KNOWN_STREAM)
            assert assert_type(device.flush(5000), bool)
            frames = reader.frames(timeout_ms=5000)
            assert [next(frames).seq, next(frames).seq] == [42, 2]
        assert assert_type(device.stats(), dict[str, int])["plugs"] == 2


def check_versions() -> None:
    assert assert_type(creader.__version__, str) == assert_type(_creader.__version__, str)


def main() -> None:
    check_versions()
    check_deframe()
    check_columns()
    check_deframer()
    check_reader_over_pty()
    check_capture_replay()
    check_applications()
    print("usage sample: ok")


if __name__ == "__main__":
    main()
