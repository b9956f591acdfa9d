"""The columnar path: deframe_columns and Reader.poll_columns give the same
frames, order and drop accounting as deframe and poll_batch, as buffers."""

import pathlib
import random
import subprocess
import sys
import threading
import time

import pytest

import _creader
import reference_wire as ref
from ptys import PATIENCE, PtyDevice, wait_until

HERE = pathlib.Path(__file__).resolve().parent


def rows_of_frames(frames) -> list[tuple[int, int, int, bytes]]:
    return [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in frames]


def rows_of_columns(cols) -> list[tuple[int, int, int, bytes]]:
    offsets, payload = cols.offsets.tolist(), bytes(cols.payload)
    return [
        (s, q, t, payload[offsets[i] : offsets[i + 1]])
        for i, (s, q, t) in enumerate(zip(cols.stream_id.tolist(), cols.seq.tolist(), cols.ts_ns.tolist()))
    ]


def random_stream(rng: random.Random, frames: int, damage: int) -> bytes:
    """Random frames, then `damage` random bytes overwritten: corrupt chunks,
    split chunks and stray delimiters, as a noisy link delivers them."""
    stream = bytearray()
    for _ in range(frames):
        payload = bytes(rng.choice(b"\x00\x01\x7f\xff") for _ in range(rng.randrange(400)))
        stream += ref.encode_framed(rng.getrandbits(32), rng.getrandbits(32), rng.randrange(-(2**63), 2**63), payload)
    for _ in range(damage):
        stream[rng.randrange(len(stream))] = rng.randrange(256)
    return bytes(stream)


def compare_on_damaged_streams(seeds) -> None:
    for seed in seeds:
        rng = random.Random(seed)
        tail = bytes(rng.randrange(1, 256) for _ in range(rng.randrange(20)))
        data = random_stream(rng, 80, damage=seed * 3) + tail
        frames, consumed = _creader.deframe(data)
        cols, cols_consumed = _creader.deframe_columns(data)
        assert cols_consumed == consumed, seed
        assert len(cols) == len(frames), seed
        assert rows_of_columns(cols) == rows_of_frames(frames), seed


def test_deframe_columns_matches_deframe_on_damaged_streams():
    # In an interpreter of its own: the damaged chunks flood the process's
    # diagnostic log, whose rate limit the other tests of this process share.
    # (The two paths' lines and drop counts are compared natively.)
    script = f"import sys; sys.path[:0] = {[str(HERE)]!r}; import test_columns; test_columns.compare_on_damaged_streams(range(8))"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert "kelpo-schema: " in result.stderr  # the streams really were damaged


@pytest.mark.parametrize(
    "data, rows, consumed",
    [
        (b"", [], 0),
        (b"\x00\x00", [], 2),
        (bytes.fromhex("03021a03444e00") + b"\x03\x02", [(0, 0, 0, b"")], 7),
        (ref.encode_framed(1, 2, 3_000_000_004, b"abc"), [(1, 2, 3_000_000_004, b"abc")], 18),
    ],
)
def test_deframe_columns_known_streams(data, rows, consumed):
    for arg in (data, bytearray(data), data.decode("latin-1") if max(data, default=0) < 0x80 else data):
        cols, used = _creader.deframe_columns(arg)
        assert (rows_of_columns(cols), used) == (rows, consumed)


@pytest.mark.parametrize("bad", [memoryview(b"\x00"), 5, None])
def test_deframe_columns_refuses_what_deframe_refuses(bad):
    with pytest.raises(TypeError):
        _creader.deframe_columns(bad)


def test_columns_are_typed_read_only_buffers_that_outlive_their_batch():
    sent = [(n, n * 3, n * 1_000_000_007 - 5, bytes([n]) * n) for n in range(1, 6)]
    cols, _ = _creader.deframe_columns(b"".join(ref.encode_framed(*m) for m in sent))
    shapes = {"stream_id": ("I", 4, 5), "seq": ("I", 4, 5), "ts_ns": ("q", 8, 5), "offsets": ("Q", 8, 6)}
    views = {name: getattr(cols, name) for name in [*shapes, "payload"]}
    del cols
    for name, (fmt, itemsize, length) in shapes.items():
        view = views[name]
        assert (view.format, view.itemsize, len(view), view.readonly, view.ndim) == (fmt, itemsize, length, True, 1)
        assert view.cast("B").cast(fmt).tolist() == view.tolist()
        with pytest.raises(TypeError):
            view[0] = 0
    assert views["offsets"].tolist() == [0, 1, 3, 6, 10, 15]
    assert views["ts_ns"].tolist() == [m[2] for m in sent]
    assert bytes(views["payload"]) == b"".join(m[3] for m in sent)


def test_numpy_takes_the_columns_without_copying():
    np = pytest.importorskip("numpy")
    cols, _ = _creader.deframe_columns(b"".join(ref.encode_framed(7, n, n, b"p" * n) for n in range(10)))
    seq = np.frombuffer(cols.seq, dtype=np.uint32)
    assert seq.tolist() == list(range(10)) and not seq.flags.writeable and not seq.flags.owndata
    again = np.frombuffer(cols.seq, dtype=np.uint32)
    assert np.shares_memory(seq, again)  # both are the batch's own memory
    assert np.asarray(cols.ts_ns).dtype == np.int64
    offsets = np.asarray(cols.offsets)
    payload = np.frombuffer(cols.payload, dtype=np.uint8)
    assert offsets.dtype == np.uint64 and payload[offsets[3] : offsets[4]].tobytes() == b"ppp"


@pytest.fixture
def device():
    dev = PtyDevice()
    yield dev
    dev.close()


def poll_until(poll, count: int) -> list:
    rows = []
    deadline = time.monotonic() + PATIENCE
    while len(rows) < count and time.monotonic() < deadline:
        rows += poll()
    return rows


@pytest.mark.parametrize("seed", range(3))
def test_poll_columns_and_poll_batch_share_one_stream(device, seed):
    """Alternating the two on one Reader yields the stream exactly once, in order."""
    rng = random.Random(100 + seed)
    data = random_stream(rng, 300, damage=0)
    want = rows_of_frames(_creader.deframe(data)[0])
    r = _creader.Reader(device.path)
    r.start()
    try:
        device.write(data)
        use_columns = [True]

        def poll_either():
            use_columns[0] = not use_columns[0]
            limit = rng.randrange(4)
            if use_columns[0]:
                return rows_of_columns(r.poll_columns(100, limit))
            return rows_of_frames(r.poll_batch(100, limit))

        assert poll_until(poll_either, len(want)) == want
        assert r.dropped() == 0
    finally:
        r.stop()


@pytest.mark.parametrize("seed", range(3))
def test_poll_columns_keeps_the_drop_accounting_of_poll_batch(seed):
    """Two Readers fed the same damaged stream with nobody polling: each keeps
    the same newest frames and counts the same drops, whichever way it is read."""
    rng = random.Random(200 + seed)
    data = random_stream(rng, 120, damage=5)
    # Decoded by the independent reference: deframe would spend the process
    # log's line budget that other tests assert on.
    decoder = ref.StreamDecoder()
    decodable = decoder.feed(data)
    assert decoder.bad_chunks > 0
    depth = 7 + seed
    devices = [PtyDevice(), PtyDevice()]
    readers = [_creader.Reader(d.path, max_depth=depth) for d in devices]
    try:
        for d, r in zip(devices, readers):
            r.start()
            d.write(data)
        want_dropped = len(decodable) - depth
        assert all(wait_until(lambda r=r: r.dropped() == want_dropped) for r in readers)
        batch = rows_of_frames(readers[0].poll_batch(0))
        cols = rows_of_columns(readers[1].poll_columns(0))
        assert cols == batch == decodable[-depth:]
        assert readers[0].dropped() == readers[1].dropped() == want_dropped
    finally:
        for d, r in zip(devices, readers):
            r.stop()
            d.close()


def test_poll_columns_waits_frees_the_lock_and_is_released_by_stop(device):
    r = _creader.Reader(device.path)
    r.start()
    try:
        start = time.monotonic()
        empty = r.poll_columns(100)
        assert time.monotonic() - start >= 0.09
        assert (len(empty), empty.offsets.tolist(), bytes(empty.payload)) == (0, [0], b"")

        # A pure-Python writer must run while poll_columns waits.
        writer = threading.Thread(target=lambda: (time.sleep(0.05), device.write(ref.encode_framed(4, 9, 0, b"hi"))))
        writer.start()
        got = r.poll_columns(60_000)
        writer.join()
        assert rows_of_columns(got) == [(4, 9, 0, b"hi")]

        result = []
        waiter = threading.Thread(target=lambda: result.append(r.poll_columns(60_000)))
        waiter.start()
        time.sleep(0.1)
        r.stop()
        waiter.join(PATIENCE)
        assert not waiter.is_alive() and len(result[0]) == 0
    finally:
        r.stop()


@pytest.mark.parametrize("call", [lambda r: r.poll_columns(1.5), lambda r: r.poll_columns(0, -1)])
def test_poll_columns_argument_errors(call):
    with pytest.raises(TypeError):
        call(_creader.Reader("/nonexistent/ttyGS9"))
