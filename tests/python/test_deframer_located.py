"""Deframer.feed_columns and take_bad: frames and dropped chunks located in
the stream fed, however it is cut."""

import random

import pytest

import _creader

GOOD = [_creader.encode(n % 3, n, n, bytes(range(n % 40)) * 3) for n in range(30)]
BAD_COBS = b"\x05\x11\x22\x00"
BAD_CRC = bytearray(GOOD[7])
BAD_CRC[4] ^= 0x40
STREAM = b"".join(GOOD[:7]) + BAD_COBS + bytes(BAD_CRC) + b"\x00\x00" + b"".join(GOOD[8:]) + b"\x09\x01"


def located(pieces) -> tuple[list[tuple[int, int, int]], list[tuple[int, int, str]], dict]:
    deframer = _creader.Deframer(report_bad=True, log="logging")
    frames, bad = [], []
    for piece in pieces:
        cols = deframer.feed_columns(piece)
        frames += zip(cols.seq.tolist(), cols.stream_start.tolist(), cols.stream_end.tolist())
        bad += deframer.take_bad()
    return frames, bad, deframer.stats()


def test_frames_and_bad_chunks_sit_where_they_are_in_the_stream():
    frames, bad, stats = located([STREAM])
    assert [seq for seq, _, _ in frames] == [n for n in range(30) if n != 7]
    for seq, start, end in frames:
        assert STREAM[start:end] == GOOD[seq]
    cobs_at = len(b"".join(GOOD[:7]))
    assert bad == [(cobs_at, 3, "cobs"), (cobs_at + 4, len(BAD_CRC) - 1, "crc_mismatch")]
    assert (stats["frames"], stats["bad_cobs"], stats["bad_frame"], stats["tail_bytes"]) == (29, 1, 1, 2)


@pytest.mark.parametrize("seed", range(5))
def test_any_cut_gives_what_the_whole_gives(seed):
    rng = random.Random(seed)
    cuts = sorted(rng.sample(range(1, len(STREAM)), 40))
    pieces = [STREAM[a:b] for a, b in zip([0, *cuts], [*cuts, len(STREAM)])]
    assert located(pieces) == located([STREAM])


def test_feed_and_feed_columns_share_one_stream_and_its_offsets():
    deframer = _creader.Deframer(report_bad=True, log="logging")
    half = len(b"".join(GOOD[:7])) + 2  # inside the bad COBS chunk
    assert [f.seq for f in deframer.feed(STREAM[:half])] == list(range(7))
    cols = deframer.feed_columns(STREAM[half:])
    assert cols.stream_start.tolist()[0] == STREAM.index(GOOD[8])
    assert [reason for _, _, reason in deframer.take_bad()] == ["cobs", "crc_mismatch"]


def test_columns_from_elsewhere_have_no_locations():
    cols, _ = _creader.deframe_columns(STREAM)
    assert len(cols) == 29 and cols.stream_start.tolist() == cols.stream_end.tolist() == []


def test_dropped_chunks_are_only_kept_when_asked_for():
    deframer = _creader.Deframer(log="logging")
    deframer.feed_columns(STREAM)
    with pytest.raises(RuntimeError, match="report_bad=True"):
        deframer.take_bad()
