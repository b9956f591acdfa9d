"""Deframer: deframe for a stream read in pieces, keeping the tail itself."""

import gc
import logging
import random

import pytest

import _creader
import reference_wire as ref

ZERO_MESSAGE = bytes.fromhex("03021A03444E00")
MIB = 1 << 20


def as_tuples(frames):
    return [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in frames]


def noisy_stream(seed: int, count: int = 200) -> bytes:
    """Good frames among line noise, flipped bits and empty chunks."""
    rng = random.Random(seed)
    pieces = []
    for n in range(count):
        frame = bytearray(ref.encode_framed(rng.getrandbits(32), n, rng.randrange(-(2**62), 2**62),
                                            rng.randbytes(rng.randrange(300))))
        kind = rng.randrange(5)
        if kind == 0:
            pieces.append(rng.randbytes(rng.randrange(1, 100)))
        elif kind == 1:
            frame[rng.randrange(len(frame) - 1)] ^= 1 << rng.randrange(8)
        elif kind == 2:
            pieces.append(b"\x00" * rng.randrange(1, 3))
        pieces.append(bytes(frame))
    return b"".join(pieces)


@pytest.mark.parametrize("seed", range(4))
def test_feeding_pieces_equals_deframe_of_the_whole(seed):
    stream = noisy_stream(seed)
    whole, consumed = _creader.deframe(stream)
    rng = random.Random(seed)
    cuts = sorted(rng.sample(range(1, len(stream)), 150)) + [len(stream)]
    d = _creader.Deframer()
    got, at = [], 0
    for cut in cuts:
        got += d.feed(stream[at:cut])
        at = cut
    assert as_tuples(got) == as_tuples(whole)
    stats = d.stats()
    chunks = sum(1 for c in stream[:consumed].split(b"\x00") if c)
    assert stats["bad_cobs"] + stats["bad_frame"] + stats["bad_header"] == chunks - len(whole)
    assert stats["frames"] == len(whole)
    assert stats["bytes"] == len(stream)
    assert stats["tail_bytes"] == len(stream) - consumed


def test_a_frame_fed_byte_by_byte_arrives_with_its_delimiter():
    d = _creader.Deframer()
    assert all(d.feed(bytes([b])) == [] for b in ZERO_MESSAGE[:-1])
    assert d.stats()["tail_bytes"] == len(ZERO_MESSAGE) - 1
    (frame,) = d.feed(b"\x00")
    assert (frame.stream_id, frame.seq, frame.ts_ns, bytes(frame.payload)) == (0, 0, 0, b"")
    assert d.stats()["tail_bytes"] == 0


def test_feed_takes_bytes_bytearray_str_and_empty_input():
    d = _creader.Deframer()
    assert d.feed(b"") == []
    assert len(d.feed(bytearray(ZERO_MESSAGE))) == 1
    assert len(d.feed(ZERO_MESSAGE.decode("ascii"))) == 1
    with pytest.raises(TypeError):
        d.feed(7)


def framed_with_header(header: bytes, header_len: int | None = None) -> bytes:
    """A frame whose checksum is right, whatever its header says."""
    body = bytes([len(header) if header_len is None else header_len]) + header + b"pay"
    return ref.cobs_encode(body + ref.crc16(body).to_bytes(2, "little")) + b"\x00"


@pytest.mark.parametrize(
    "data, counter, value",
    [
        (b"\x05\x01\x00", "bad_cobs", 1),
        (b"\x01\x00", "bad_frame", 1),  # too short to be a frame
        (ref.encode_framed(1, 2, 3, b"abc")[:-3] + b"\x55\x55\x00", "bad_frame", 1),  # checksum
        (framed_with_header(b"\x08\x01", header_len=40), "bad_frame", 1),  # header past the end
        (framed_with_header(b"\x08\x80"), "bad_header", 1),  # a varint that never ends
    ],
)
def test_each_kind_of_bad_chunk_is_counted(data, counter, value, capfd):
    d = _creader.Deframer()
    assert d.feed(data) == []
    stats = d.stats()
    assert stats[counter] == value
    assert sum(stats[k] for k in ("bad_cobs", "bad_frame", "bad_header")) == value
    assert capfd.readouterr().err.count("kelpo-schema: ") == 1


def test_a_stream_without_delimiters_is_capped_and_resynchronised(capfd):
    d = _creader.Deframer()
    junk = random.Random(1).randbytes(MIB).replace(b"\x00", b"\x01")  # no delimiter anywhere
    for _ in range(5):
        assert d.feed(junk) == []
    stats = d.stats()
    assert stats["overflow_bytes"] >= 4 * MIB
    assert stats["tail_bytes"] < 4 * MIB
    # The junk runs up to the next zero; the frame after it arrives.
    (frame,) = d.feed(junk[:100] + b"\x00" + ref.encode_framed(3, 4, 5, b"after"))
    assert bytes(frame.payload) == b"after"
    assert d.stats()["overflow_bytes"] + d.stats()["tail_bytes"] == 5 * MIB + 100
    assert "kelpo-schema: receive buffer overflow" in capfd.readouterr().err


def test_frames_outlive_the_deframer():
    d = _creader.Deframer()
    (frame,) = d.feed(ref.encode_framed(1, 1, 1, b"kept"))
    del d
    gc.collect()
    assert bytes(frame.payload) == b"kept"


def test_lines_go_to_logging_on_request(capfd):
    records = []
    handler = logging.Handler()
    handler.emit = records.append
    logger = logging.getLogger("creader")
    logger.addHandler(handler)
    try:
        d = _creader.Deframer(log="logging")
        d.feed(b"\x05\x01\x00" * 30)
        # Handed over before feed returns, on the calling thread; the rest
        # are counted, not written.
        assert [r.getMessage() for r in records] == ["kelpo-schema: COBS decode failed (2 bytes)"] * 10
        assert d.stats()["diagnostics_suppressed"] == 20
    finally:
        logger.removeHandler(handler)
    assert capfd.readouterr().err == ""


def test_unknown_log_target_is_refused():
    with pytest.raises(ValueError, match="^Deframer\\(\\): log takes 'stderr' or 'logging', got str 'syslog'$"):
        _creader.Deframer(log="syslog")
