"""The capture decoder command line."""

import json
import os
import select
import signal
import struct
import subprocess
from importlib import resources

import pytest

import _creader
import reference_wire as ref
from cli import creader, start
from ptys import PATIENCE, wait_until


SAMPLE = str(resources.files("creader").joinpath("data", "sample_capture.bin"))
SAMPLE_TALLY = [  # what the sample's own map decoded, before the summary
    "    stream  name                decoded  undecoded",
    "         1  imu                      23          0",
    "         2  gps                      12          0",
    "         7  motor                     4          0",
]


@pytest.mark.parametrize("args, shown, tally", [((), "fields", SAMPLE_TALLY), ((SAMPLE,), "payload", [])],
                         ids=["by default: with its own map", "by its path: bytes"])
def test_sample_capture_decodes_with_summary(args, shown, tally):
    result = creader("decode", *args, text=False, check=True)
    lines = result.stdout.decode().splitlines()
    assert lines[0].split() == ["stream", "seq", "ts_ns", "len", shown]
    assert lines[-1] == "frames 39  bytes 2289  bad chunks 1  incomplete bytes 6  streams 3  with rx_ns 39"
    rows = lines[1:40]
    assert lines[40:-2] == ([""] + tally if tally else [])
    # Columns are aligned: the payload preview (or the fields) starts at one offset in every row.
    preview_at = lines[0].index(shown)
    assert all(row[preview_at - 1] == " " and row[preview_at] != " " for row in rows)
    if tally:  # the motor's C struct, as the sample's map lays it out
        assert rows[2].endswith("  t_ms=0 current_a=2.93 rpm=1200 flags=1")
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


# ---------------------------------------------------------------- --schema and --time

schema_module = pytest.importorskip("creader.schema")

SCHEMAS = str(resources.files("creader").joinpath("data", "schemas"))
PKG = "kelpo_schema.v1.telemetry"
T0 = 1_765_789_200_000_000_000

FIELD_MAP = f"""
descriptor_set = {json.dumps(os.path.join(SCHEMAS, "telemetry.binpb"))}
[streams.1]
name = "imu"
protobuf = "{PKG}.Imu"
[streams.4]
name = "battery"
protobuf = "{PKG}.Battery"
[streams.5]
name = "motor"
struct = "<IhhB3x"
fields = ["t_ms", "current_ma", "rpm", "flags"]
[streams.9]
name = "gps"
protobuf = "{PKG}.Imu"
"""


def telemetry_capture():
    """Frames of three mapped streams (two protobuf, one struct), one stream the
    map does not name, and a payload of each mapped kind that does not decode;
    with what each frame's fields are."""
    classes = schema_module.load()
    imu, battery = classes[1].message_class, classes[4].message_class
    frames = []
    for i in range(3):
        m = imu(temperature_c=20.5 + i, saturated=i == 1)
        m.accel.z = 9.81
        frames.append((1, i, m.SerializeToString(), {
            "accel": {"x": 0.0, "y": 0.0, "z": 9.81}, "gyro": None, "temperature_c": 20.5 + i, "saturated": i == 1,
        }))
    charged = battery(voltage_v=12.5, state=2, charge_percent=80, cell_voltage_v=[4.1, 4.2])
    frames.append((4, 0, charged.SerializeToString(), {
        "voltage_v": 12.5, "current_a": 0.0, "charge_percent": 80, "state": "STATE_CHARGING", "cell_voltage_v": [4.1, 4.2],
    }))
    learning = battery(voltage_v=11.0, state=4)
    frames.append((4, 1, learning.SerializeToString(), {
        "voltage_v": 11.0, "current_a": 0.0, "charge_percent": None, "state": "STATE_FAULT", "cell_voltage_v": [],
    }))
    frames.append((5, 0, struct.pack("<IhhB3x", 7, -120, 3000, 1), {"t_ms": 7, "current_ma": -120, "rpm": 3000, "flags": 1}))
    frames.append((7, 0, b"not mapped", None))
    frames.append((1, 3, b"\xff\xff\xff", "protobuf payload did not parse"))
    frames.append((5, 1, b"\x01\x02", "payload of 2 bytes, the layout takes 12"))
    data = b"".join(_creader.encode(sid, seq, T0 + n * 1_000_000, payload) for n, (sid, seq, payload, _) in enumerate(frames))
    return data, frames


def write_field_map(tmp_path):
    path = tmp_path / "map.toml"
    path.write_text(FIELD_MAP)
    return str(path)


def close_to(got, want):
    """Fields as JSON against the values sent: floats as float32 holds them."""
    if isinstance(want, dict):
        return isinstance(got, dict) and got.keys() == want.keys() and all(close_to(got[k], want[k]) for k in want)
    if isinstance(want, list):
        return isinstance(got, list) and len(got) == len(want) and all(map(close_to, got, want))
    if isinstance(want, float):
        return isinstance(got, float) and struct.pack("<f", got) == struct.pack("<f", want)
    return got == want and type(got) is type(want)


def strict_json(line):
    def refuse(name):
        raise ValueError(f"{name} is not JSON")

    return json.loads(line, parse_constant=refuse)


def test_schema_json_rows_carry_each_frames_fields_and_the_summary_counts_per_stream(tmp_path):
    data, frames = telemetry_capture()
    result = creader("decode", "-", "--json", "--schema", write_field_map(tmp_path), input=data, text=False, check=True)
    rows = [strict_json(line) for line in result.stdout.decode().splitlines()]
    assert len(rows) == len(frames) + 1
    for row, (sid, seq, payload, want) in zip(rows, frames):
        assert (row["stream_id"], row["seq"], row["payload"]) == (sid, seq, payload.hex())
        if isinstance(want, str):
            assert (row["fields"], row["fields_error"]) == (None, want)
        elif want is None:
            assert (row["fields"], row["fields_error"]) == (None, None)
        else:
            assert close_to(row["fields"], want), row
            assert row["fields_error"] is None
    summary = rows[-1]
    assert summary["schema"] == {
        "map": str(tmp_path / "map.toml"),
        "streams": [
            {"stream_id": 1, "name": "imu", "type": f"{PKG}.Imu", "decoded": 3,
             "undecoded": {"protobuf payload did not parse": 1}},
            {"stream_id": 4, "name": "battery", "type": f"{PKG}.Battery", "decoded": 2, "undecoded": {}},
            {"stream_id": 5, "name": "motor", "type": "<IhhB3x", "decoded": 1,
             "undecoded": {"payload of 2 bytes, the layout takes 12": 1}},
        ],
        "absent": [9],
    }


def test_schema_table_shows_fields_a_reason_or_the_payload(tmp_path):
    data, _ = telemetry_capture()
    lines = creader(
        "decode", "-", "--schema", write_field_map(tmp_path), input=data, text=False, check=True
    ).stdout.decode().splitlines()
    assert lines[0].split() == ["stream", "seq", "ts_ns", "len", "fields"]
    shown = [line.split(None, 4)[4] for line in lines[1:10]]
    assert shown == [
        "accel.x=0 accel.y=0 accel.z=9.81 temperature_c=20.5 saturated=false",
        "accel.x=0 accel.y=0 accel.z=9.81 temperature_c=21.5 saturated=true",
        "accel.x=0 accel.y=0 accel.z=9.81 temperature_c=22.5 saturated=false",
        "voltage_v=12.5 current_a=0 charge_percent=80 state=STATE_CHARGING cell_voltage_v=[4.1,4.2]",
        "voltage_v=11 current_a=0 state=STATE_FAULT cell_voltage_v=[]",  # an unset optional field is left out
        "t_ms=7 current_ma=-120 rpm=3000 flags=1",
        "6e 6f 74 20 6d 61 70 70 65 64",  # a stream the map does not name: its payload, as without a map
        "! protobuf payload did not parse: ff ff ff",
        "! payload of 2 bytes, the layout takes 12: 01 02",
    ]
    assert [line.split() for line in lines[11:15]] == [
        ["stream", "name", "decoded", "undecoded"],
        ["1", "imu", "3", "1", "protobuf", "payload", "did", "not", "parse:", "1"],
        ["4", "battery", "2", "0"],
        ["5", "motor", "1", "1", "payload", "of", "2", "bytes,", "the", "layout", "takes", "12:", "1"],
    ]
    assert lines[15] == "not in the capture: 9 (gps)"
    assert lines[-1].startswith("frames 9  ")


def test_schema_decodes_only_the_streams_asked_for(tmp_path):
    data, _ = telemetry_capture()
    result = creader(
        "decode", "-", "--json", "--stream", "4", "--schema", write_field_map(tmp_path), input=data, text=False, check=True
    )
    rows = [json.loads(line) for line in result.stdout.decode().splitlines()]
    assert [row["fields"]["state"] for row in rows[:-1]] == ["STATE_CHARGING", "STATE_FAULT"]
    assert [s["stream_id"] for s in rows[-1]["schema"]["streams"]] == [4]


@pytest.mark.parametrize("payload", ["hex", "base64", "none"])
@pytest.mark.parametrize("time", ["ns", "iso"])
def test_schema_rows_are_the_rows_without_it_plus_their_members(payload, time):
    """The sample capture (receive times, a bad chunk, three streams), its
    stream 1 given a layout few of its payloads fit."""
    # By its path: the sample as bytes, which its own map would not leave it.
    plain = creader(
        "decode", SAMPLE, "--json", "--payload", payload, "--time", time, text=False, check=True
    ).stdout.decode().splitlines()
    mapped = creader(
        "decode", SAMPLE, "--json", "--payload", payload, "--time", time, "--schema", "1=struct:<8s:head", text=False,
        check=True,
    ).stdout.decode().splitlines()
    assert len(plain) == len(mapped)
    added = {"fields", "fields_error"}
    for before, after in zip(map(strict_json, plain[:-1]), map(strict_json, mapped[:-1])):
        assert {k: v for k, v in after.items() if k not in added} == before
        if after["type"] == "frame":
            assert set(after) - set(before) == added
            if after["stream_id"] != 1:
                assert (after["fields"], after["fields_error"]) == (None, None)
            elif after["fields"] is not None:
                head = bytes.fromhex(before["payload"]) if payload == "hex" else None
                text = after["fields"]["head"]
                assert text == (head.hex() if head else text)
    assert mapped[-1].startswith(plain[-1][:-1] + ', "schema": ')


def test_time_iso_shows_utc_with_nanoseconds_in_the_table_and_json():
    stamps = [0, -5, T0 + 410_000_123, -(1 << 63), (1 << 63) - 1]
    data = b"".join(_creader.encode(1, n, ts, b"x") for n, ts in enumerate(stamps))
    texts = [
        "1970-01-01T00:00:00.000000000Z",
        "1969-12-31T23:59:59.999999995Z",
        "2025-12-15T09:00:00.410000123Z",
        "1677-09-21T00:12:43.145224192Z",
        "2262-04-11T23:47:16.854775807Z",
    ]
    lines = creader("decode", "-", "--time", "iso", input=data, text=False, check=True).stdout.decode().splitlines()
    assert lines[0].split() == ["stream", "seq", "ts", "(UTC)", "len", "payload"]
    assert [line.split()[2] for line in lines[1:6]] == texts
    rows = [json.loads(line) for line in creader(
        "decode", "-", "--json", "--time", "iso", input=data, text=False, check=True
    ).stdout.decode().splitlines()]
    assert [(r["ts_ns"], r["ts"], r["rx_ns"], r["rx"]) for r in rows[:-1]] == [(s, t, None, None) for s, t in zip(stamps, texts)]


def test_time_iso_shows_receive_times_and_gap_times():
    rows = [json.loads(line) for line in creader(
        "decode", "--json", "--time", "iso", text=False, check=True
    ).stdout.decode().splitlines()]
    frames = [r for r in rows if r["type"] == "frame"]
    assert all(r["rx"] is not None for r in frames)
    for r in frames:
        for ns, text in ((r["ts_ns"], r["ts"]), (r["rx_ns"], r["rx"])):
            seconds, fraction = divmod(ns, 1_000_000_000)
            assert text == time_text(seconds) + f".{fraction:09d}Z"
    gaps = creader(
        "decode", "-", "--gaps", "--time", "iso", input=gap_capture(), text=False, check=True
    ).stdout.decode().splitlines()
    assert gaps[0] == "stream 1: seq 2 -> 5 (2 missing) at 1970-01-01T00:00:00.000006000Z"
    first = json.loads(creader(
        "decode", "-", "--gaps", "--json", "--time", "iso", input=gap_capture(), text=False, check=True
    ).stdout.decode().splitlines()[0])
    assert (first["ts_ns"], first["ts"]) == (6000, "1970-01-01T00:00:00.000006000Z")


def time_text(seconds):
    import datetime

    return datetime.datetime.fromtimestamp(seconds, datetime.UTC).strftime("%Y-%m-%dT%H:%M:%S")


PYTHON_DECODER = '''
import math

def odd(data):
    if data == b"raise":
        raise KeyError("nothing")
    if data == b"list":
        return [1, 2]
    return {
        "text": 'say "hi"\\n\\tand \\\\ \\u00e9',
        "raw": data,
        "big": 2**63 - 1,
        "small": -2**63,
        "nan": math.nan,
        "inf": -math.inf,
        "nested": {"deep": {"x": 1.25}},
        "items": [1.5, None],
        "tags": {"a": 1},
        "seq": 5,
    }
'''


@pytest.mark.parametrize("payload", ["hex", "base64"])
def test_python_decoder_values_are_json_safe_and_its_failures_counted(tmp_path, payload):
    (tmp_path / "odd.py").write_text(PYTHON_DECODER)
    (tmp_path / "map.toml").write_text('[streams.3]\nname = "odd"\npython = "odd.py:odd"\n')
    data = b"".join(_creader.encode(3, n, n, p) for n, p in enumerate([b"\x00\xff", b"raise", b"list"]))
    result = creader(
        "decode", "-", "--json", "--payload", payload, "--schema", str(tmp_path / "map.toml"), input=data, text=False, check=True
    )
    rows = [strict_json(line) for line in result.stdout.decode().splitlines()]
    fields = rows[0]["fields"]
    assert fields["text"] == 'say "hi"\n\tand \\ \u00e9'
    assert fields["raw"] == ("00ff" if payload == "hex" else "AP8=")
    assert (fields["big"], fields["small"]) == (2**63 - 1, -(2**63))
    assert (fields["nan"], fields["inf"]) == ("NaN", "-Infinity")
    assert fields["nested"] == {"deep": {"x": 1.25}}
    assert fields["items"] == [1.5, None]
    assert fields["seq"] == 5  # its own name: no frame column beside it here
    assert [(r["fields"], r["fields_error"]) for r in rows[1:3]] == [
        (None, "decoder raised KeyError"), (None, "decoder returned list, not a mapping"),
    ]
    assert rows[-1]["schema"]["streams"][0]["undecoded"] == {
        "decoder raised KeyError": 1, "decoder returned list, not a mapping": 1,
    }
    table = creader(
        "decode", "-", "--schema", str(tmp_path / "map.toml"), input=data, text=False, check=True
    ).stdout.decode().splitlines()
    # One line per row: a line break in a text is escaped.
    assert table[1].split(None, 4)[4] == (
        'text=say \\"hi\\"\\n\\tand \\\\ \u00e9 raw=00ff big=9223372036854775807 small=-9223372036854775808 '
        "nan=nan inf=-inf nested.deep.x=1.25 items=[1.5,null] tags.a=1 seq=5"
    )
    assert table[2].endswith("  ! decoder raised KeyError: 72 61 69 73 65")


MAP_PROTO = 'syntax = "proto3";\npackage q;\nmessage Q { map<int32, string> m = 1; map<string, double> w = 2; }\n'


@pytest.mark.parametrize("as_json", [True, False], ids=["json", "table"])
def test_protobuf_map_fields_show_as_objects(tmp_path, as_json):
    pytest.importorskip("grpc_tools")
    (tmp_path / "m.proto").write_text(MAP_PROTO)
    classes = schema_module.quick(f"3={tmp_path / 'm.proto'}:q.Q")
    message = classes[3].message_class
    payloads = [message(m={1: "a", 2: '"b'}, w={"x": 1.5}).SerializeToString(), b""]
    data = b"".join(_creader.encode(3, n, n, p) for n, p in enumerate(payloads))
    args = ["decode", "-", "--schema", f"3={tmp_path / 'm.proto'}:q.Q"] + (["--json"] if as_json else [])
    lines = creader(*args, input=data, text=False, check=True).stdout.decode().splitlines()
    if as_json:
        rows = [strict_json(line) for line in lines]
        assert [row["fields"] for row in rows[:2]] == [{"m": {"1": "a", "2": '"b'}, "w": {"x": 1.5}}, {"m": {}, "w": {}}]
    else:
        assert [line.split(None, 4)[4] for line in lines[1:3]] == ['m={"1":"a","2":"\\"b"} w={"x":1.5}', "m={} w={}"]
