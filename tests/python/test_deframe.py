"""deframe and Frame, against the codec vectors and the reference codec."""

import ctypes
import gc
import random
import threading
import time

import pytest

import _creader
import reference_wire as ref

ZERO_MESSAGE = bytes.fromhex("03021A03444E00")
WORKED_EXAMPLE = bytes.fromhex("110A08011002 1A0408031004 616263 608A 00".replace(" ", ""))


@pytest.mark.parametrize(
    "data, frames, consumed",
    [
        (b"", 0, 0),
        (b"\x01\x02\x03" * 100, 0, 0),
        (b"\x00\x00", 0, 2),
        (ZERO_MESSAGE, 1, 7),
        (ZERO_MESSAGE + b"\x03\x02", 1, 7),
        (bytearray(ZERO_MESSAGE), 1, 7),
        (ZERO_MESSAGE.decode("ascii"), 1, 7),
    ],
)
def test_deframe_counts_frames_and_consumed_bytes(data, frames, consumed):
    got, used = _creader.deframe(data)
    assert (len(got), used) == (frames, consumed)
    assert all(isinstance(f, _creader.Frame) for f in got)


def test_zero_message_frame_fields_and_view():
    (frame,), _ = _creader.deframe(ZERO_MESSAGE)
    assert (frame.stream_id, frame.seq, frame.ts_ns) == (0, 0, 0)
    view = frame.payload
    assert (len(view), view.readonly, view.format, view.ndim) == (0, True, "B", 1)


def test_worked_example():
    (frame,), consumed = _creader.deframe(WORKED_EXAMPLE)
    assert consumed == 18
    assert (frame.stream_id, frame.seq, frame.ts_ns) == (1, 2, 3_000_000_004)
    assert bytes(frame.payload) == b"abc"
    assert bytes(memoryview(frame)) == b"abc"


def test_str_is_taken_as_utf8():
    # U+00E9 becomes the two bytes C3 A9: an invalid COBS chunk of two bytes.
    frames, consumed = _creader.deframe("\u00e9\x00")
    assert (frames, consumed) == ([], 3)


@pytest.mark.parametrize(
    "seconds, nanos, ts_ns",
    [
        (-1, 500_000_000, -500_000_000),
        (3, -1, 2_999_999_999),
        (0, 1_500_000_000, 1_500_000_000),
        # Wraps in 64-bit two's complement instead of overflowing.
        (2**62, 0, ((2**62 * 10**9 + 2**63) % 2**64) - 2**63),
    ],
)
def test_ts_ns_combines_seconds_and_nanos(seconds, nanos, ts_ns):
    header = ref.encode_header(1, 2, seconds, nanos)
    data = ref.cobs_encode(ref.frame_from_header(header, b"p")) + b"\x00"
    (frame,), _ = _creader.deframe(data)
    assert frame.ts_ns == ts_ns


def test_corrupt_middle_chunk_is_logged_and_skipped(capfd):
    chunks = [bytearray(ref.encode_framed(i, i, i, b"payload %d" % i)) for i in range(3)]
    chunks[1][6] ^= 0x01
    data = b"".join(chunks)
    frames, consumed = _creader.deframe(data)
    assert [f.stream_id for f in frames] == [0, 2]
    assert consumed == len(data)
    assert capfd.readouterr().err == "kelpo-schema: frame decode dropped: crc_mismatch\n"


@pytest.mark.parametrize("bad", [memoryview(ZERO_MESSAGE), 7, None, "\ud800\x00"])
def test_unconvertible_arguments_raise_type_error(bad):
    with pytest.raises(TypeError):
        _creader.deframe(bad)


def test_frame_cannot_be_constructed():
    with pytest.raises(TypeError):
        _creader.Frame()


def test_payload_view_outlives_its_frame():
    frames, _ = _creader.deframe(ref.encode_framed(5, 6, 7, b"still here"))
    view = frames[0].payload
    del frames
    gc.collect()
    assert bytes(view) == b"still here"


def test_payload_is_read_only():
    (frame,), _ = _creader.deframe(ref.encode_framed(1, 1, 1, b"abc"))
    with pytest.raises(TypeError):
        frame.payload[0] = 0
    # Ask for a writable buffer directly: argument parsers turn the
    # BufferError into a TypeError of their own.
    get_buffer = ctypes.pythonapi.PyObject_GetBuffer
    get_buffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    view_struct = (ctypes.c_char * 256)()
    PyBUF_WRITABLE = 0x1
    with pytest.raises(BufferError, match="^Writable buffer requested for readonly storage$"):
        get_buffer(frame, ctypes.addressof(view_struct), PyBUF_WRITABLE)


def test_signature_and_docstring():
    assert _creader.__doc__ == "Native GIL-free CDC-ACM frame reader for kelpo_schema."
    assert _creader.deframe.__doc__.splitlines()[0] == (
        "deframe(data: str | bytes | bytearray) -> tuple[list[_creader.Frame], int]"
    )


def test_reference_headers_decode():
    """Header bytes as another protobuf implementation writes them."""
    header = ref.Header(stream_id=9, seq=10)
    header.timestamp.seconds = 11
    header.timestamp.nanos = 12
    cases = {
        "plain": (header.SerializeToString(), (9, 10, 11_000_000_012)),
        "no timestamp": (ref.Header(stream_id=4).SerializeToString(), (4, 0, 0)),
        # An unknown field (number 9, varint) that a newer peer might add.
        "unknown field": (header.SerializeToString() + b"\x48\x01", (9, 10, 11_000_000_012)),
        # A repeated scalar: the last value wins.
        "repeated field": (header.SerializeToString() + b"\x08\x2a", (42, 10, 11_000_000_012)),
    }
    for name, (header_bytes, want) in cases.items():
        data = ref.cobs_encode(ref.frame_from_header(header_bytes, b"x")) + b"\x00"
        (frame,), _ = _creader.deframe(data)
        assert (frame.stream_id, frame.seq, frame.ts_ns) == want, name


def test_random_messages_round_trip_at_every_cut():
    rng = random.Random(5)
    sent = []
    stream = bytearray()
    for _ in range(60):
        payload = bytes(rng.choice(b"\x00\x01\xff") for _ in range(rng.randrange(300)))
        msg = (rng.getrandbits(32), rng.getrandbits(32), rng.randrange(-(2**62), 2**62), payload)
        sent.append(msg)
        stream += ref.encode_framed(*msg)
    data = bytes(stream)
    for cut in range(len(data) + 1):
        first, used = _creader.deframe(data[:cut])
        rest, used_rest = _creader.deframe(data[used:])
        assert used + used_rest == len(data)
        got = [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in first + rest]
        assert got == sent, f"cut at {cut}"


def test_other_threads_run_while_deframe_scans():
    frame = ref.encode_framed(1, 1, 1, bytes(4000))
    data = frame * 6000  # about 25 MB: a scan of some hundreds of milliseconds
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    counter = threading.Thread(target=count)
    counter.start()
    try:
        start = time.perf_counter()
        frames, _ = _creader.deframe(data)
        end = time.perf_counter()
    finally:
        stop.set()
        counter.join()
    assert len(frames) == 6000
    # Holding the lock would leave the counter at most a switch interval at
    # either end of the call, never the middle of it.
    third = (end - start) / 3
    assert any(start + third < t < end - third for t in ticks)


PAYLOADS = [b"", b"abc", bytes(range(256)) * 3]


def one_frame(payload: bytes) -> _creader.Frame:
    (frame,), _ = _creader.deframe(ref.encode_framed(4, 5, 6, payload))
    return frame


@pytest.mark.parametrize("payload", PAYLOADS, ids=len)
def test_payload_and_memoryview_of_the_frame_are_the_same_view(payload):
    frame = one_frame(payload)
    views = [frame.payload, memoryview(frame), frame.__buffer__(0)]
    for view in views:
        described = (view.obj, len(view), view.nbytes, view.readonly, view.format, view.itemsize, view.ndim)
        assert described == (frame, len(payload), len(payload), True, "B", 1, 1)
        assert (view.shape, view.strides, view.c_contiguous) == ((len(payload),), (1,), True)
        assert view.tobytes() == payload
    assert frame.payload is not frame.payload  # a new view at every access


@pytest.mark.parametrize("payload", PAYLOADS, ids=len)
def test_every_kind_of_buffer_consumer_reads_the_payload(payload):
    """Each consumer asks for the buffer with its own flags."""
    import hashlib
    import struct
    import zlib

    np = pytest.importorskip("numpy")
    frame = one_frame(payload)
    assert bytes(frame) == payload
    assert bytearray(frame) == payload
    assert b"".join([frame]) == payload
    assert hashlib.sha256(frame).digest() == hashlib.sha256(payload).digest()
    assert zlib.crc32(frame) == zlib.crc32(payload)
    assert memoryview(frame).cast("c").tobytes() == payload
    assert struct.unpack_from(f"{len(payload)}s", frame) == (payload,)
    array = np.frombuffer(frame, dtype=np.uint8)
    assert array.tobytes() == payload and not array.flags.writeable


def test_writable_views_are_refused():
    import inspect

    for payload in (b"", b"abc"):
        frame = one_frame(payload)
        with pytest.raises(BufferError, match="^Writable buffer requested for readonly storage$"):
            frame.__buffer__(inspect.BufferFlags.WRITABLE)
        with pytest.raises(TypeError):
            frame.payload[:0] = b""  # refused by the view itself


def test_views_outlive_their_frames_and_batch():
    frames, _ = _creader.deframe(b"".join(ref.encode_framed(i, i, i, b"batch %d" % i) for i in range(50)))
    views = [f.payload for f in frames] + [memoryview(f) for f in frames]
    del frames
    gc.collect()
    assert [bytes(v) for v in views] == [b"batch %d" % i for i in range(50)] * 2


def test_properties_are_read_only_and_their_signatures_stand():
    frame = one_frame(b"abc")
    for name in ("stream_id", "seq", "ts_ns", "payload"):
        with pytest.raises(AttributeError):
            setattr(frame, name, 1)
        with pytest.raises(AttributeError):
            delattr(frame, name)
        assert isinstance(vars(_creader.Frame)[name], property)
    assert _creader.Frame.stream_id.fget.__doc__.startswith("(arg0: _creader.Frame) -> int")
    assert _creader.Frame.ts_ns.fget.__doc__.startswith("(arg0: _creader.Frame) -> int")
    assert _creader.Frame.payload.fget.__doc__.startswith("(arg0: object) -> memoryview")


class FrameSubclass(_creader.Frame):
    pass


@pytest.mark.parametrize("cls", [_creader.Frame, FrameSubclass])
def test_a_frame_object_made_without_a_frame_raises_instead_of_crashing(cls):
    empty = cls.__new__(cls)
    for read in (
        lambda: empty.stream_id,
        lambda: empty.seq,
        lambda: empty.ts_ns,
        lambda: empty.payload,
        lambda: memoryview(empty),
        lambda: bytes(empty),
    ):
        with pytest.raises(TypeError, match="holds no frame"):
            read()


@pytest.mark.parametrize("other", [5, None, b"abc", object()])
def test_getters_called_on_something_else_raise_type_error(other):
    for name in ("stream_id", "seq", "ts_ns"):
        with pytest.raises(TypeError):
            vars(_creader.Frame)[name].fget(other)
    # payload's getter is memoryview() of whatever it is given.
    if isinstance(other, bytes):
        assert bytes(_creader.Frame.payload.fget(other)) == other
    else:
        with pytest.raises(TypeError):
            _creader.Frame.payload.fget(other)
