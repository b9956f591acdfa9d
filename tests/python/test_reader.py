"""Reader end to end over real ptys."""

import gc
import os
import pathlib
import select
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _creader
import reference_wire as ref
from ptys import PATIENCE, PtyDevice, io_threads, poll_all, wait_until

def test_frames_arrive_in_order_with_payloads_intact(device, reader):
    sent = [(n % 5, n, n * 1000 - 7, bytes((n + i) % 256 for i in range(n * 37 % 3000))) for n in range(600)]
    stream = b"".join(ref.encode_framed(*msg) for msg in sent)
    for at in range(0, len(stream), 4096):
        device.write(stream[at : at + 4096])
    frames = poll_all(reader, len(sent))
    got = [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in frames]
    assert got == sent
    assert reader.dropped() == 0


def test_payload_views_outlive_their_frames_batch_and_reader(device):
    """Batches cross from the I/O thread whole; every view still owns its bytes
    after the frames, the batch and the Reader that made them are gone."""
    sent = [b"", b"x", bytes(range(256)) * 4]
    with _creader.Reader(device.path) as reader:
        for round_ in range(3):
            device.write(b"".join(ref.encode_framed(round_, i, 0, p) for i, p in enumerate(sent)))
        frames = poll_all(reader, 3 * len(sent))
        views = [f.payload for f in frames] + [memoryview(f) for f in frames]
    del frames, reader
    gc.collect()
    assert [bytes(v) for v in views] == sent * 6
    assert all(v.readonly and v.format == "B" for v in views)


@pytest.mark.parametrize(
    "stream_id, seq, ts_ns, payload, seconds, nanos",
    [
        (1, 2, 3_000_000_004, b"abc", 3, 4),
        (7, 0, -1_500_000_000, b"", -1, -500_000_000),
        (0, 9, -1, b"\x00\x00", 0, -1),
        (2**32 - 1, 2**32 - 1, 2**63 - 1, bytes(range(256)) * 40, (2**63 - 1) // 10**9, (2**63 - 1) % 10**9),
    ],
)
def test_send_decodes_with_an_independent_decoder(device, reader, stream_id, seq, ts_ns, payload, seconds, nanos):
    reader.send(stream_id, seq, ts_ns, payload)
    chunks = []
    deadline = time.monotonic() + PATIENCE
    while not (b"\x00" in b"".join(chunks)[-1:] and chunks) and time.monotonic() < deadline:
        if select.select([device.master], [], [], 0.1)[0]:
            chunks.append(os.read(device.master, 65536))
    chunk = b"".join(chunks)[:-1]
    header, body = ref.decode_frame(ref.cobs_decode(chunk))
    assert (header.stream_id, header.seq) == (stream_id, seq)
    assert (header.timestamp.seconds, header.timestamp.nanos) == (seconds, nanos)
    assert header.timestamp.seconds * 10**9 + header.timestamp.nanos == ts_ns
    assert body == payload


def test_bytes_and_str_payloads(device, reader):
    reader.send(1, 1, 0, bytearray(b"ba"))
    reader.send(1, 2, 0, "h\u00e9")
    frames = device.read_frames(2)
    assert [f[3] for f in frames] == [b"ba", "h\u00e9".encode()]


def test_max_depth_keeps_the_newest_and_counts_the_rest(device):
    r = _creader.Reader(device.path, max_depth=3)
    r.start()
    try:
        device.write(b"".join(ref.encode_framed(1, n, 0, b"x") for n in range(5)))
        assert wait_until(lambda: r.dropped() == 2)
        assert [f.seq for f in r.poll_batch(0)] == [2, 3, 4]
    finally:
        r.stop()


def test_poll_batch_limits_and_waiting(device, reader):
    device.write(b"".join(ref.encode_framed(1, n, 0, b"y") for n in range(5)))
    assert wait_until(lambda: len(reader.poll_batch(0, 1)) == 1)  # the first has arrived
    time.sleep(0.2)  # and the rest, which came in the same write
    start = time.monotonic()
    assert [f.seq for f in reader.poll_batch(1000, 2)] == [1, 2]
    assert [f.seq for f in reader.poll_batch(1000, 0)] == [3, 4]
    assert time.monotonic() - start < 0.9  # neither call waited
    start = time.monotonic()
    assert reader.poll_batch(0) == [] and reader.poll_batch(-5) == []
    assert time.monotonic() - start < 0.9


def test_poll_batch_returns_as_soon_as_a_frame_arrives_and_frees_the_lock(device, reader):
    # A pure-Python thread must run while poll_batch waits, or the frame it
    # writes never arrives and the call sits out its whole time-out.
    def count_then_write():
        n = 0
        while n < 200_000:
            n += 1
        device.write(ref.encode_framed(4, n, 0, b"counted"))

    writer = threading.Thread(target=count_then_write)
    start = time.monotonic()
    writer.start()
    frames = reader.poll_batch(60_000)
    waited = time.monotonic() - start
    writer.join()
    assert [(f.seq, bytes(f.payload)) for f in frames] == [(200_000, b"counted")]
    assert waited < PATIENCE


def test_stop_releases_a_waiting_poll_batch(device, reader):
    result = []
    waiter = threading.Thread(target=lambda: result.append(reader.poll_batch(60_000)))
    waiter.start()
    time.sleep(0.1)
    start = time.monotonic()
    reader.stop()
    waiter.join(PATIENCE)
    assert not waiter.is_alive() and result == [[]]
    assert time.monotonic() - start < PATIENCE
    # Stopped, polling no longer waits; restarted, it waits again.
    start = time.monotonic()
    assert reader.poll_batch(60_000) == []
    assert time.monotonic() - start < PATIENCE
    reader.start()
    start = time.monotonic()
    assert reader.poll_batch(300) == []
    assert time.monotonic() - start >= 0.25


def test_start_and_stop_are_idempotent(device):
    r = _creader.Reader(device.path)
    r.stop()
    before = io_threads()
    r.start()
    r.start()
    assert wait_until(lambda: io_threads() == before + 1)
    time.sleep(0.05)
    assert io_threads() == before + 1
    r.stop()
    r.stop()
    assert io_threads() == before


def test_missing_device_is_not_an_error():
    r = _creader.Reader("/nonexistent/ttyGS9")
    r.start()
    start = time.monotonic()
    assert r.poll_batch(100) == []
    assert time.monotonic() - start >= 0.09
    assert r.dropped() == 0
    r.send(1, 1, 1, b"nowhere to go")
    r.stop()


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.send(-1, 0, 0, b""),
        lambda r: r.send(2**32, 0, 0, b""),
        lambda r: r.send(0, 0, 2**63, b""),
        lambda r: r.send(0, 0, 0, 5),
        lambda r: r.poll_batch(1.5),
        lambda r: r.poll_batch(2**31),
        lambda r: r.poll_batch(0, -1),
        lambda r: _creader.Reader(None),
        lambda r: _creader.Reader("/dev/null", max_depth=-1),
    ],
)
def test_unconvertible_arguments_raise_type_error(call):
    r = _creader.Reader("/nonexistent/ttyGS9")
    with pytest.raises(TypeError):
        call(r)


def test_deleting_a_started_reader_joins_and_closes(device):
    before = io_threads()
    r = _creader.Reader(device.path)
    r.start()
    device.release_slave()
    assert wait_until(lambda: io_threads() == before + 1)
    del r
    gc.collect()
    assert io_threads() == before
    # The slave side is closed for good: the master reads end of file.
    with pytest.raises(OSError):
        while select.select([device.master], [], [], PATIENCE)[0]:
            os.read(device.master, 65536)
        raise AssertionError("master never saw the slave close")


def test_device_that_vanishes_and_comes_back(tmp_path):
    first, second = PtyDevice(), PtyDevice()
    link = tmp_path / "ttyGS0"
    link.symlink_to(first.path)
    r = _creader.Reader(str(link))
    r.start()
    try:
        first.release_slave()
        first.write(ref.encode_framed(1, 1, 0, b"before"))
        assert [f.seq for f in poll_all(r, 1)] == [1]

        # The new device appears behind the same path, then the old one dies.
        replacement = tmp_path / "ttyGS0.new"
        replacement.symlink_to(second.path)
        replacement.replace(link)
        second.release_slave()
        os.close(first.master)
        first.master = os.open("/dev/null", os.O_RDONLY)  # for close()

        deadline = time.monotonic() + PATIENCE
        frames = []
        while not frames and time.monotonic() < deadline:
            second.write(ref.encode_framed(1, 2, 0, b"after"))
            frames = r.poll_batch(200)
        assert frames and frames[0].seq == 2
        r.send(3, 3, 3, b"reply")
        assert [f[1] for f in second.read_frames(1)] == [3]
    finally:
        r.stop()
        first.close()
        second.close()


@pytest.mark.parametrize("with_waiting_thread", [False, True])
def test_interpreter_exits_promptly_with_a_started_reader(device, with_waiting_thread):
    script = textwrap.dedent(
        f"""
        import threading, _creader
        r = _creader.Reader({device.path!r})
        r.start()
        r.send(1, 1, 1, b"bye")
        if {with_waiting_thread}:
            threading.Thread(target=r.poll_batch, args=(60_000,), daemon=True).start()
        print("done")
        """
    )
    start = time.monotonic()
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "done\n", "")
    assert time.monotonic() - start < 30


def test_stub_matches_the_module():
    import ast
    import inspect

    stub_path = pathlib.Path(_creader.__file__).parent / "_creader-stubs" / "__init__.pyi"
    stub = ast.parse(stub_path.read_text())

    def stub_params(fn: ast.FunctionDef) -> list[tuple[str, str | None]]:
        args = fn.args.args
        defaults = [None] * (len(args) - len(fn.args.defaults)) + [ast.unparse(d) for d in fn.args.defaults]
        params = [(a.arg, d) for a, d in zip(args, defaults) if a.arg != "self"]
        if fn.args.kwonlyargs:  # the module's signature marks them with a bare "*"
            params.append(("*", None))
            params += [(a.arg, d and ast.unparse(d)) for a, d in zip(fn.args.kwonlyargs, fn.args.kw_defaults)]
        return params

    def module_params(doc: str) -> list[tuple[str, str | None]]:
        # The signature line is a def's, less the name; a type may hold ", ".
        line = doc.strip().splitlines()[0]
        return stub_params(ast.parse(f"def f{line[line.index('('):]}: ...").body[0])

    functions = {n.name: n for n in stub.body if isinstance(n, ast.FunctionDef)}
    classes = {n.name: n for n in stub.body if isinstance(n, ast.ClassDef)}
    assert set(functions) == {"deframe", "deframe_columns", "encode", "_usb_state", "_protobuf_columns"}
    assert set(classes) == {"Frame", "FrameColumns", "FrameIterator", "Reader", "ReaderStats", "Deframer", "_BytePump"}
    for name, fn in functions.items():
        assert stub_params(fn) == module_params(getattr(_creader, name).__doc__), name

    for cls in ("Reader", "Deframer"):
        methods = {n.name: n for n in classes[cls].body if isinstance(n, ast.FunctionDef)}
        # Public methods, and the private ones creader.aio uses (not pybind11's own).
        public = {
            n
            for n, v in vars(getattr(_creader, cls)).items()
            if not n.startswith(("__", "_pybind11")) and callable(v)
        }
        dunders = {"__enter__", "__exit__"} if cls == "Reader" else set()
        assert set(methods) == public | {"__init__"} | dunders, cls
        for name, fn in methods.items():
            assert stub_params(fn) == module_params(getattr(getattr(_creader, cls), name).__doc__), (cls, name)

    frame_props = {n.name for n in classes["Frame"].body if isinstance(n, ast.FunctionDef) and n.decorator_list}
    module_props = {n for n, v in vars(_creader.Frame).items() if isinstance(v, property)}
    assert frame_props == module_props == {"stream_id", "seq", "ts_ns", "payload"}
    column_props = {n.name for n in classes["FrameColumns"].body if isinstance(n, ast.FunctionDef) and n.decorator_list}
    module_column_props = {n for n, v in vars(_creader.FrameColumns).items() if isinstance(v, property)}
    assert column_props == module_column_props == {
        "stream_id", "seq", "ts_ns", "offsets", "payload", "stream_start", "stream_end"
    }
    assert inspect.isclass(_creader.Frame)
