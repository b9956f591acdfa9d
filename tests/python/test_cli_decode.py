"""The capture decoder command line."""

import json
import subprocess
import sys

import reference_wire as ref


def run_cli(*args, stdin=None):
    return subprocess.run(
        [sys.executable, "-m", "creader", *args],
        input=stdin,
        capture_output=True,
        check=True,
    )


def test_sample_capture_decodes_with_summary():
    result = run_cli("decode")
    lines = result.stdout.decode().splitlines()
    assert lines[0].split() == ["stream", "seq", "ts_ns", "len", "payload"]
    assert lines[-1] == "frames 39  bytes 3088  bad chunks 1  incomplete bytes 6  streams 3"
    rows = lines[1:-2]
    assert len(rows) == 39
    # Columns are aligned: the payload preview starts at one offset in every row.
    preview_at = lines[0].index("payload")
    assert all(row[preview_at - 1] == " " and row[preview_at] != " " for row in rows)
    assert result.stderr.decode() == "kelpo-schema: frame decode dropped: crc_mismatch\n"


def test_json_lines_from_stdin_in_small_pieces(tmp_path):
    stream = b"".join(ref.encode_framed(s, n, n * 10, bytes([n]) * n) for n, s in enumerate([4, 5, 6]))
    result = run_cli("decode", "-", "--json", stdin=stream + b"\x07\x07")
    records = [json.loads(line) for line in result.stdout.decode().splitlines()]
    assert records[:3] == [
        {"stream_id": 4, "seq": 0, "ts_ns": 0, "len": 0, "payload_hex": ""},
        {"stream_id": 5, "seq": 1, "ts_ns": 10, "len": 1, "payload_hex": "01"},
        {"stream_id": 6, "seq": 2, "ts_ns": 20, "len": 2, "payload_hex": "0202"},
    ]
    assert records[3] == {
        "summary": {"frames": 3, "bytes": len(stream) + 2, "bad_chunks": 0, "incomplete_bytes": 2, "streams": 3}
    }


def test_frames_split_across_pieces_are_carried_over():
    from creader import decode

    stream = b"".join(ref.encode_framed(1, n, 0, b"x" * 50) for n in range(20))
    summary = decode.Summary()
    pieces = [stream[i : i + 7] for i in range(0, len(stream), 7)]
    frames = list(decode.decode_pieces(pieces, summary))
    assert [f.seq for f in frames] == list(range(20))
    assert (summary.frames, summary.bad_chunks, summary.incomplete_bytes) == (20, 0, 0)


def test_missing_file_is_reported():
    result = subprocess.run(
        [sys.executable, "-m", "creader", "decode", "/nonexistent/capture.bin"],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 2
    assert "no such file" in result.stderr
