"""Receive times beside a capture: what every reader of captures makes of an
index that is sound, missing, cut short, corrupt or another capture's; and
the rows decode --json gives, one schema per kind."""

import base64
import json
import os
import struct
from importlib import resources

import pytest

import _creader
from cli import creader
from creader import capture, rx_index

FRAMES = [_creader.encode(n % 2, n, 1_000 * n, bytes([n]) * n) for n in range(10)]
STREAM = b"".join(FRAMES)
ENDS = [len(b"".join(FRAMES[: n + 1])) for n in range(10)]  # one read per frame
RX = [1_700_000_000_000_000_000 + 7 * n for n in range(10)]


def index_bytes(records, *, head=None) -> bytes:
    return (head if head is not None else rx_index.header()) + b"".join(struct.pack("<Qq", e, t) for e, t in records)


def decode_json(path, *args) -> tuple[list[dict], str]:
    result = creader("decode", str(path), "--json", *args)
    assert result.returncode == 0, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()], result.stderr


SOUND = list(zip(ENDS, RX))

# What the index beside the capture holds, the receive times decode then
# gives the ten frames, and the one warning line it prints (None: none).
INDEXES = {
    "sound": (index_bytes(SOUND), RX, None),
    "none": (None, [None] * 10, None),
    "header only": (index_bytes([]), [None] * 10, "holds no records (only its header); receive times unknown"),
    "a partial record at the end": (index_bytes(SOUND) + b"\x01\x02\x03", RX, "ends in a partial record"),
    "not an index": (b"#!/bin/sh\necho not an index\n", [None] * 10, "not a receive-time index"),
    "a later version": (
        index_bytes(SOUND, head=b"creadrx\0" + struct.pack("<HHI", 2, 16, 0)),
        [None] * 10,
        "index version 2, this tool reads version 1",
    ),
    "records of another size": (
        index_bytes(SOUND, head=b"creadrx\0" + struct.pack("<HHI", 1, 8, 0)),
        [None] * 10,
        "records of 8 bytes, where version 1 has 16: damaged; receive times unknown",
    ),
    "shorter than the capture": (index_bytes(SOUND[:6]), RX[:6] + [None] * 4, f"covers only the first {ENDS[5]}"),
    "longer than the capture": (
        index_bytes(SOUND + [(ENDS[-1] + 100, RX[-1] + 1)]),
        [None] * 10,
        "not its index",
    ),
    "going backwards": (
        index_bytes(SOUND[:4] + [(ENDS[1], RX[4])] + SOUND[5:]),
        RX[:4] + [None] * 6,
        "which is not further on; receive times stop there",
    ),
}


@pytest.mark.parametrize("index, want, warning", INDEXES.values(), ids=INDEXES.keys())
def test_decode_uses_what_is_sound_in_an_index_and_warns_once_about_the_rest(tmp_path, index, want, warning):
    path = tmp_path / "link.bin"
    path.write_bytes(STREAM)
    if index is not None:
        (tmp_path / "link.bin.rx").write_bytes(index)
    rows, stderr = decode_json(path)
    assert [r["rx_ns"] for r in rows if r["type"] == "frame"] == want
    assert rows[-1]["frames_with_rx"] == sum(t is not None for t in want)
    if warning is None:
        assert stderr == ""
    else:
        assert len(stderr.splitlines()) == 1 and stderr.startswith(f"creader: {path}.rx: "), stderr
        assert warning in stderr


@pytest.mark.parametrize(
    "make, reason",
    [(lambda p: p.mkdir(), "not a regular file"), (lambda p: os.mkfifo(p), "not a regular file")],
    ids=["directory", "FIFO"],
)
def test_an_index_that_cannot_be_read_is_one_warning(tmp_path, make, reason):
    path = tmp_path / "link.bin"
    path.write_bytes(STREAM)
    make(tmp_path / "link.bin.rx")
    rows, stderr = decode_json(path)
    assert stderr == f"creader: {path}.rx: {reason}; receive times unknown\n"
    assert rows[-1]["frames"] == 10 and rows[-1]["frames_with_rx"] == 0


def test_an_empty_capture_with_an_empty_index_is_no_warning(tmp_path):
    (tmp_path / "quiet.bin").write_bytes(b"")  # a recording during which nothing came
    (tmp_path / "quiet.bin.rx").write_bytes(index_bytes([]))
    rows, stderr = decode_json(tmp_path / "quiet.bin")
    assert (rows[-1]["frames"], stderr) == (0, "")


# A receive-time index given where a capture is wanted: by its usual name, or
# another, or on standard input; what each command is given, and the line it says.
NAMED = "{tmp}/link.bin.rx: a receive-time index, not a capture: its capture is {tmp}/link.bin"
INDEX_AS_CAPTURE = {
    "decode": (["decode", "{tmp}/link.bin.rx"], NAMED),
    "export": (["export", "{tmp}/link.bin.rx", "-o", "{tmp}/out.csv"], NAMED),
    "plot": (["plot", "{tmp}/link.bin.rx", "-o", "{tmp}/out.png"], NAMED),
    "play": (["play", "{tmp}/link.bin.rx"], NAMED),
    "decode, renamed": (["decode", "{tmp}/times.dat"], "{tmp}/times.dat: a receive-time index, not a capture"),
    "decode, a pipe": (["decode", "-"], "-: a receive-time index, not a capture"),
}


@pytest.mark.parametrize("args, message", INDEX_AS_CAPTURE.values(), ids=INDEX_AS_CAPTURE.keys())
def test_an_index_given_as_a_capture_is_refused_in_one_line(tmp_path, args, message):
    pytest.importorskip({"export": "pyarrow", "plot": "matplotlib"}.get(args[0], "json"))
    index = index_bytes(SOUND)
    (tmp_path / "link.bin").write_bytes(STREAM)
    (tmp_path / "link.bin.rx").write_bytes(index)
    (tmp_path / "times.dat").write_bytes(index)
    before = sorted(os.listdir(tmp_path))
    result = creader(*(a.format(tmp=tmp_path) for a in args), input=index, text=False)
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr.decode() == f"creader: {message.format(tmp=tmp_path)}\n"
    assert sorted(os.listdir(tmp_path)) == before


def test_frames_cut_across_reads_take_the_time_of_the_read_that_ended_them(tmp_path):
    # Reads cut inside frames: a frame arrived with the read holding its delimiter.
    cuts = [3, ENDS[0] + 1, ENDS[2] - 1, ENDS[2], ENDS[9]]
    times = [100, 200, 300, 400, 500]
    path = tmp_path / "link.bin"
    path.write_bytes(STREAM)
    (tmp_path / "link.bin.rx").write_bytes(index_bytes(list(zip(cuts, times))))
    want = [200, 300, 400] + [500] * 7
    rows, _ = decode_json(path)
    assert [r["rx_ns"] for r in rows if r["type"] == "frame"] == want
    # The library agrees, whether it reads in one piece or byte by byte.
    with capture.Capture.open(str(path)) as whole:
        times_whole = [t for batch in whole.batches(capture.Summary()) for t in batch.rx_ns.tolist()]
    with capture.Capture.open(str(path)) as tiny:
        times_tiny = [t for batch in tiny.batches(capture.Summary(), size=1) for t in batch.rx_ns.tolist()]
    assert times_whole == times_tiny == want
    # A path as open() takes one: str, bytes or os.PathLike, the index found beside each.
    for named in (str(path), os.fsencode(path), path):
        assert [f.rx_ns for f in capture.timed_frames(named)] == want
    with pytest.raises(TypeError, match=r"^Capture.open\(\): path takes a str, bytes or os.PathLike, got int 5$"):
        next(capture.timed_frames(5))  # type: ignore[arg-type]
    assert list(capture.timed_reads(path)) == [
        (t, STREAM[start:end]) for start, end, t in zip([0] + cuts, cuts, times)
    ]


def test_timed_reads_give_bytes_past_the_index_without_a_time(tmp_path):
    path = tmp_path / "link.bin"
    path.write_bytes(STREAM)
    (tmp_path / "link.bin.rx").write_bytes(index_bytes(SOUND[:2]))
    warnings: list[str] = []
    reads = list(capture.timed_reads(str(path), warn=warnings.append))
    assert reads[:2] == [(RX[0], FRAMES[0]), (RX[1], FRAMES[1])]
    assert {t for t, _ in reads[2:]} == {None} and b"".join(d for _, d in reads) == STREAM
    assert len(warnings) == 1


def test_an_index_read_in_blocks_is_checked_across_them(tmp_path, monkeypatch):
    monkeypatch.setattr(rx_index, "BLOCK_RECORDS", 3)
    path = tmp_path / "link.bin"
    path.write_bytes(STREAM)
    # Sound up to a step back at the start of the third block.
    (tmp_path / "link.bin.rx").write_bytes(index_bytes(SOUND[:6] + [(ENDS[5], RX[6])] + SOUND[7:]))
    warnings: list[str] = []
    assert [f.rx_ns for f in capture.timed_frames(str(path), warn=warnings.append)] == RX[:6] + [None] * 4
    assert len(warnings) == 1


# The keys of each kind of row decode --json prints, with their types.
ROW_SCHEMAS = {
    "frame": {
        "type": str, "stream_id": int, "seq": int, "ts_ns": int, "rx_ns": (int, type(None)),
        "offset": int, "len": int, "payload": str,
    },
    "bad": {"type": str, "offset": int, "len": int, "reason": str},
    "gap": {"type": str, "stream_id": int, "previous_seq": int, "seq": int, "missing": int, "ts_ns": int},
    "summary": {
        "type": str, "frames": int, "shown": int, "bytes": int, "bad_chunks": int, "overflow_bytes": int,
        "incomplete_bytes": int, "streams": int, "frames_with_rx": int,
    },
}


def check_schema(row: dict, drop: tuple[str, ...] = ()) -> str:
    schema = {k: v for k, v in ROW_SCHEMAS[row["type"]].items() if k not in drop}
    assert set(row) == set(schema), row
    assert all(isinstance(row[k], t) and not isinstance(row[k], bool) for k, t in schema.items()), row
    return row["type"]


@pytest.mark.parametrize("args", [(), ("--gaps",)], ids=["frames", "gaps"])
def test_every_row_of_the_sample_has_its_kind_s_schema(args):
    rows, _ = decode_sample(*args)
    kinds = [check_schema(r) for r in rows]
    assert kinds[-1] == "summary" and kinds.count("summary") == 1
    assert kinds.count("bad") == 1
    assert kinds.count("frame" if not args else "gap") == (39 if not args else 1)


def decode_sample(*args) -> tuple[list[dict], str]:
    # The sample's rows as bytes: named by its path, it is read without its own map.
    sample = str(resources.files("creader").joinpath("data", capture.SAMPLE_CAPTURE))
    result = creader("decode", sample, "--json", *args)
    assert result.returncode == 0, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()], result.stderr


def test_payloads_come_as_asked_and_bad_chunks_sit_in_capture_order():
    hex_rows, _ = decode_sample()
    b64_rows, _ = decode_sample("--payload", "base64")
    bare_rows, _ = decode_sample("--payload", "none")
    frames = [r for r in hex_rows if r["type"] == "frame"]
    assert [base64.b64decode(r["payload"]).hex() for r in b64_rows if r["type"] == "frame"] == [
        r["payload"] for r in frames
    ]
    assert all(len(bytes.fromhex(r["payload"])) == r["len"] for r in frames)
    assert all(check_schema(r, drop=("payload",)) for r in bare_rows if r["type"] == "frame")
    offsets = [r["offset"] for r in hex_rows if r["type"] in ("frame", "bad")]
    assert offsets == sorted(offsets)
    with capture.open_capture(None) as source:
        sample = source.read()
    (bad,) = [r for r in hex_rows if r["type"] == "bad"]
    assert sample[bad["offset"] + bad["len"]] == 0 and sample[bad["offset"] - 1] == 0
