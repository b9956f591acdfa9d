"""The capture decoder command line."""

import json
import os
import select
import signal
import subprocess

import pytest

import _creader
import reference_wire as ref
from cli import creader, start
from ptys import PATIENCE, wait_until


def test_sample_capture_decodes_with_summary():
    result = creader("decode", text=False, check=True)
    lines = result.stdout.decode().splitlines()
    assert lines[0].split() == ["stream", "seq", "ts_ns", "len", "payload"]
    assert lines[-1] == "frames 39  bytes 3088  bad chunks 1  incomplete bytes 6  streams 3  with rx_ns 39"
    rows = lines[1:-2]
    assert len(rows) == 39
    # Columns are aligned: the payload preview starts at one offset in every row.
    preview_at = lines[0].index("payload")
    assert all(row[preview_at - 1] == " " and row[preview_at] != " " for row in rows)
    assert result.stderr.decode() == "kelpo-schema: frame decode dropped: crc_mismatch\n"


def test_json_lines_from_stdin_in_small_pieces(tmp_path):
    stream = b"".join(ref.encode_framed(s, n, n * 10, bytes([n]) * n) for n, s in enumerate([4, 5, 6]))
    result = creader("decode", "-", "--json", input=stream + b"\x07\x07", text=False, check=True)
    records = [json.loads(line) for line in result.stdout.decode().splitlines()]
    second = stream.index(0) + 1
    third = stream.index(0, second) + 1
    assert records[:3] == [
        {"type": "frame", "stream_id": 4, "seq": 0, "ts_ns": 0, "rx_ns": None, "offset": 0, "len": 0, "payload": ""},
        {"type": "frame", "stream_id": 5, "seq": 1, "ts_ns": 10, "rx_ns": None, "offset": second, "len": 1,
         "payload": "01"},
        {"type": "frame", "stream_id": 6, "seq": 2, "ts_ns": 20, "rx_ns": None, "offset": third, "len": 2,
         "payload": "0202"},
    ]
    assert records[3] == {
        "type": "summary",
        "frames": 3,
        "shown": 3,
        "bytes": len(stream) + 2,
        "bad_chunks": 0,
        "overflow_bytes": 0,
        "incomplete_bytes": 2,
        "streams": 3,
        "frames_with_rx": 0,
    }


def test_frames_split_across_pieces_are_carried_over():
    from creader import capture

    stream = b"".join(ref.encode_framed(1, n, 0, b"x" * 50) for n in range(20))
    summary = capture.Summary()
    pieces = [stream[i : i + 7] for i in range(0, len(stream), 7)]
    frames = list(capture.decode_pieces(pieces, summary))
    assert [f.seq for f in frames] == list(range(20))
    assert (summary.frames, summary.bad_chunks, summary.incomplete_bytes) == (20, 0, 0)


def test_missing_file_is_reported():
    result = creader("decode", "/nonexistent/capture.bin")
    assert result.returncode == 2
    assert "no such file" in result.stderr


@pytest.mark.parametrize(
    "make_path, reason",
    [
        (lambda tmp: tmp / "absent.bin", "no such file or directory"),
        (lambda tmp: tmp, "is a directory"),
        (lambda tmp: tmp / "file.bin" / "inside", "not a directory"),
        # Opens, then fails on read: root can read anything mode bits forbid.
        (lambda tmp: "/proc/self/mem", "input/output error"),
    ],
    ids=["missing", "directory", "path through a file", "read error"],
)
def test_bad_inputs_fail_in_one_line(tmp_path, make_path, reason):
    (tmp_path / "file.bin").write_bytes(b"")
    path = str(make_path(tmp_path))
    result = creader("decode", path)
    assert result.returncode == 2
    assert result.stderr == f"creader: {path}: {reason}\n"


def test_unreadable_file_fails_in_one_line(tmp_path):
    path = tmp_path / "locked.bin"
    path.write_bytes(b"\x00")
    path.chmod(0)
    if os.access(path, os.R_OK):
        pytest.skip("running as root: mode bits do not stop reading")
    result = creader("decode", str(path))
    assert (result.returncode, result.stderr) == (2, f"creader: {path}: permission denied\n")


def gap_capture() -> bytes:
    # Stream 1 loses seq 3-4, stream 2 restarts from 0; stream 9 is unbroken.
    order = [(1, 0), (2, 7), (1, 1), (9, 0), (1, 2), (2, 8), (1, 5), (9, 1), (2, 0), (1, 6)]
    return b"".join(ref.encode_framed(s, n, i * 1000, b"p") for i, (s, n) in enumerate(order))


def test_streams_are_filtered_and_counted_as_shown():
    result = creader(
        "decode", "-", "--json", "--stream", "2", "--stream", "9", input=gap_capture(), text=False, check=True
    )
    records = [json.loads(line) for line in result.stdout.decode().splitlines()]
    assert [(r["stream_id"], r["seq"]) for r in records[:-1]] == [(2, 7), (9, 0), (2, 8), (9, 1), (2, 0)]
    assert records[-1]["frames"] == 10
    assert records[-1]["shown"] == 5


def test_gaps_reports_each_jump_and_a_table_per_stream():
    lines = creader("decode", "-", "--gaps", input=gap_capture(), text=False, check=True).stdout.decode().splitlines()
    assert lines[:2] == [
        "stream 1: seq 2 -> 5 (2 missing) at ts_ns 6000",
        "stream 2: seq 8 -> 0 (restart or repeat) at ts_ns 8000",
    ]
    table = [line.split() for line in lines[3:7]]
    assert table == [["stream", "jumps", "missing"], ["1", "1", "2"], ["2", "1", "0"], ["9", "0", "0"]]

    records = creader(
        "decode", "-", "--gaps", "--json", "--stream", "1", input=gap_capture(), text=False, check=True
    ).stdout.decode()
    first = json.loads(records.splitlines()[0])
    assert first == {"type": "gap", "stream_id": 1, "previous_seq": 2, "seq": 5, "missing": 2, "ts_ns": 6000}


def test_version():
    from importlib import metadata

    result = creader("--version")
    assert (result.returncode, result.stdout) == (0, f"creader {metadata.version('kelpo-creader')}\n")


def test_describe_gives_one_readable_line():
    import creader

    short, long = _creader.deframe(ref.encode_framed(3, 41, -5, b"abc") + ref.encode_framed(4, 0, 7, bytes(range(20))))[0]
    assert creader.describe(short) == "stream 3 seq 41 ts_ns -5 len 3 [61 62 63]"
    assert creader.describe(long) == "stream 4 seq 0 ts_ns 7 len 20 [00 01 02 03 04 05 06 07 08 09 0a 0b …]"


def test_a_live_pipe_shows_each_frame_as_it_arrives_and_ctrl_c_sums_up():
    proc = start("decode", "-", "--json", stdin=subprocess.PIPE, text=False)
    try:
        for seq in range(3):
            # One frame at a time, the next only once the last one was printed;
            # the last comes with the start of a frame that never ends.
            proc.stdin.write(ref.encode_framed(5, seq, seq, b"live") + (b"\x05\x01" if seq == 2 else b""))
            proc.stdin.flush()
            assert select.select([proc.stdout], [], [], PATIENCE)[0], "no line for a frame that arrived"
            assert json.loads(proc.stdout.readline())["seq"] == seq
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=PATIENCE)
    finally:
        proc.kill()
    assert (proc.returncode, err) == (130, b"")
    # Only the summary is left: nothing printed twice, nothing lost.
    summary = json.loads(out)
    assert (summary["type"], summary["frames"], summary["incomplete_bytes"]) == ("summary", 3, 2)


def blocked_writing(pid: int) -> bool:
    with open(f"/proc/{pid}/wchan") as f:
        return "pipe_write" in f.read()


@pytest.mark.parametrize("as_json", [True, False], ids=["json", "table"])
def test_ctrl_c_while_a_slow_reader_holds_up_a_row_ends_on_whole_lines(tmp_path, as_json):
    capture = tmp_path / "many.bin"
    capture.write_bytes(b"".join(_creader.encode(n % 4, n, n, bytes([n % 251]) * 90) for n in range(20000)))
    proc = start("decode", str(capture), *(["--json"] if as_json else []), text=False)
    try:
        first = os.read(proc.stdout.fileno(), 1)  # started, and then held up: nothing more is read for now
        assert wait_until(lambda: blocked_writing(proc.pid)), "decode never waited for its reader"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=PATIENCE)
    finally:
        proc.kill()
    assert (proc.returncode, err) == (130, b"")
    lines = (first + out).decode().split("\n")
    assert lines.pop() == ""  # ends with a newline
    # Every line whole, the frames up to the Ctrl-C each once, then the summary.
    if as_json:
        rows = [json.loads(line) for line in lines]
        assert rows[-1]["type"] == "summary"
        assert [row["seq"] for row in rows[:-1]] == list(range(len(rows) - 1))
    else:
        assert lines[-1].startswith("frames ") and lines[-2] == ""
        rows = lines[1:-2]
        assert [int(row.split()[1]) for row in rows] == list(range(len(rows)))
        assert all(row.endswith(" …") for row in rows)  # the preview of 90 bytes, whole


@pytest.mark.parametrize("ending", [b"\x00" + ref.encode_framed(1, 2, 0, b"after"), b""], ids=["a zero", "the end"])
def test_a_run_without_a_delimiter_is_one_overflow_however_it_is_read(tmp_path, ending):
    before = ref.encode_framed(1, 1, 0, b"before")
    run = bytes(range(1, 256)) * ((5 << 20) // 255)  # 5 MiB without a zero, past the 4 MiB cap
    data = before + run + ending
    path = tmp_path / "junk.bin"
    path.write_bytes(data)
    from_file = creader("decode", "--json", str(path), text=False, check=True)
    through_pipe = creader("decode", "--json", "-", input=data, text=False, check=True)
    for result in (from_file, through_pipe):
        rows = [json.loads(line) for line in result.stdout.decode().splitlines()]
        assert [row for row in rows if row["type"] == "bad"] == [
            {"type": "bad", "offset": len(before), "len": len(run), "reason": "overflow"}
        ]
        assert rows[-1]["overflow_bytes"] == len(run)
        assert result.stderr.decode() == (
            f"kelpo-schema: receive buffer overflow, discarded {len(run)} bytes without a frame delimiter\n"
        )
