"""The capture library on its own: the walk over a piece's frames and bad
chunks, its refusal of a receive-time index given as a capture, and the
capture's files as `record` writes them."""

import os

import pytest

import _creader
from creader import capture, rx_index

GARBAGE = b"\x05\x11\x22\x00"  # a chunk that fails its checks
PARTS = [
    _creader.encode(1, 0, 10, b"a"),
    GARBAGE,
    _creader.encode(2, 0, 20, b"bb"),
    _creader.encode(1, 1, 30, b"ccc"),
    GARBAGE,
    GARBAGE,
    _creader.encode(2, 1, 40, b""),
    GARBAGE,
]
OFFSETS = [sum(map(len, PARTS[:n])) for n in range(len(PARTS))]
RX = [1_700_000_000_000_000_000 + n for n in range(len(PARTS))]


def rows_of(path, streams, piece):
    """What the walk gives for the capture at `path`, read `piece` bytes at a time."""
    seen = []
    with capture.Capture.open(path) as source:
        for batch in source.batches(capture.Summary(), size=piece):
            payload = batch.columns.payload
            for row in capture.walk(batch, streams):
                if isinstance(row, capture.BadChunk):
                    seen.append(("bad", row.offset, row.length))
                else:
                    _, sid, seq, ts, rx, offset, start, end = row
                    seen.append((sid, seq, ts, rx, offset, bytes(payload[start:end])))
    return seen


def want(streams, timed):
    rows = []
    for n, (part, offset) in enumerate(zip(PARTS, OFFSETS)):
        if part == GARBAGE:
            rows.append(("bad", offset, len(GARBAGE) - 1))  # its delimiter excluded
            continue
        (frame,) = _creader.deframe(part)[0]
        wanted = streams.wanted if isinstance(streams, capture.StreamFilter) else streams
        if not wanted or frame.stream_id in wanted:
            rx = RX[n] if timed else None
            rows.append((frame.stream_id, frame.seq, frame.ts_ns, rx, offset, bytes(frame.payload)))
    return rows


@pytest.mark.parametrize("piece", [1, 5, 1 << 20], ids=["byte by byte", "in fives", "whole"])
@pytest.mark.parametrize(
    "streams",
    [(), {2}, [1, 2], {9}, capture.StreamFilter({1})],
    ids=["every stream", "stream 2", "both", "none of them", "a filter"],
)
@pytest.mark.parametrize("timed", [True, False], ids=["with an index", "without"])
def test_the_walk_gives_frames_and_bad_chunks_in_capture_order(tmp_path, streams, piece, timed):
    path = tmp_path / "link.bin"
    path.write_bytes(b"".join(PARTS))
    if timed:  # one read per part, each frame timed by the read that ends it
        records = [rx_index.RECORD.pack(offset + len(part), rx) for part, offset, rx in zip(PARTS, OFFSETS, RX)]
        (tmp_path / "link.bin.rx").write_bytes(rx_index.header() + b"".join(records))
    assert rows_of(str(path), streams, piece) == want(streams, timed)


def test_frame_rows_leave_out_the_bad_chunks_and_timed_frames_hold_their_payloads(tmp_path):
    path = tmp_path / "link.bin"
    path.write_bytes(b"".join(PARTS))
    with capture.Capture.open(str(path)) as source:
        (batch,) = [b for b in source.batches(capture.Summary()) if len(b.columns)]
        frames = [(sid, seq, position) for position, sid, seq, *_ in capture.frame_rows(batch, {1})]
    assert frames == [(1, 0, 0), (1, 1, 2)]
    assert [(f.stream_id, f.payload, f.rx_ns) for f in capture.timed_frames(str(path))] == [
        (1, b"a", None), (2, b"bb", None), (1, b"ccc", None), (2, b"", None)
    ]


def test_an_index_given_as_a_capture_is_the_library_s_own_refusal(tmp_path):
    index = tmp_path / "link.bin.rx"
    index.write_bytes(rx_index.header())
    told = r": a receive-time index, not a capture: its capture is .*link\.bin$"
    with pytest.raises(capture.CaptureError, match=told):
        capture.Capture.open(str(index))
    # From a pipe, told by its first piece.
    read_end, write_end = os.pipe()
    os.write(write_end, rx_index.header())
    os.close(write_end)
    try:
        with capture.Capture.open(f"/dev/fd/{read_end}") as source:
            with pytest.raises(capture.CaptureError, match="a receive-time index, not a capture"):
                list(source.batches(capture.Summary()))
    finally:
        os.close(read_end)


def test_the_capture_files_keep_the_reads_and_their_times_and_refuse_to_overwrite(tmp_path):
    path = str(tmp_path / "link.bin")
    files = capture.CaptureFiles(path, force=False)
    try:
        files.write([(RX[n], part) for n, part in enumerate(PARTS)])
    finally:
        files.close()
    assert (files.bytes, files.reads, files.index_name) == (len(b"".join(PARTS)), len(PARTS), path + ".rx")
    assert rows_of(path, (), 1 << 20) == want((), timed=True)
    os.unlink(path)  # the index alone is there: still nothing is touched
    with pytest.raises(FileExistsError) as refused:
        capture.CaptureFiles(path, force=False)
    assert refused.value.filename == path + ".rx" and not os.path.exists(path)


REFUSED = [
    (lambda: capture.walk(None), r"^walk\(\): batch takes a capture Batch, got NoneType$"),
    (
        lambda: capture.walk(capture.Batch(None, None, []), 5),
        r"^walk\(\): streams takes stream ids or a StreamFilter, got int$",
    ),
    (lambda: capture.frame_rows(b"", "12"), r"^frame_rows\(\): batch takes a capture Batch, got bytes$"),
    (
        lambda: capture.CaptureFiles(None, False),
        r"^CaptureFiles\(\): path takes a str, bytes or os.PathLike, got NoneType$",
    ),
]


@pytest.mark.parametrize("call, message", REFUSED)
def test_a_careless_call_is_one_type_error_naming_the_argument(call, message):
    with pytest.raises(TypeError, match=message):
        call()
