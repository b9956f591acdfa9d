"""Exports of a capture, read back with each format's own reader: a capture
recorded over a pty with host times, as MCAP, Parquet and CSV."""

import csv
import io
import json
import os
import signal
import stat
import struct
import subprocess
import sys
import time
from importlib import resources

import pytest

import _creader
from creader import files, progress
from creader.errors import CommandError
from cli import creader, start
from ptys import PATIENCE, PtyDevice, wait_until

pq = pytest.importorskip("pyarrow.parquet")
mcap_reader = pytest.importorskip("mcap.reader")


def frames_sent() -> list[tuple[int, int, int, bytes]]:
    rows = [(n % 3 + 1, n // 3, 1_765_789_200_000_000_000 + n * 1_000_000, os.urandom(n % 50)) for n in range(300)]
    rows[100] = (2, 500, rows[100][2], rows[100][3])  # a gap on stream 2
    return rows


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """A capture recorded over a pty peer, its frames, and the span of host
    time in which they were sent; one corrupt chunk in the middle."""
    rows = frames_sent()
    encoded = [_creader.encode(*row) for row in rows]
    stream = b"".join(encoded[:150]) + b"\x05\x11\x22\x00" + b"".join(encoded[150:])
    path = tmp_path_factory.mktemp("recorded") / "run.bin"
    dev = PtyDevice()
    proc = start("record", dev.path, str(path))
    try:
        assert proc.stdout.readline().startswith("recording ")
        sent_from = time.time_ns()
        for k in range(0, len(stream), 700):
            dev.write(stream[k : k + 700])
            time.sleep(0.002)
        assert wait_until(lambda: path.stat().st_size == len(stream))
        sent_by = time.time_ns()
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=PATIENCE)
    finally:
        dev.close()
        if proc.poll() is None:  # left running, it would reopen its path: the next pty of that number
            proc.kill()
            proc.wait()
    assert proc.returncode == 0
    return path, rows, (sent_from, sent_by)


def export(capture, out, *args) -> subprocess.CompletedProcess:
    result = creader("export", str(capture), "-o", str(out), *args)
    assert result.returncode == 0, result.stderr
    return result


def read_parquet(path) -> list[dict]:
    table = pq.read_table(path)
    # Times are timestamp[ns, UTC]: as integers, they compare with what was sent.
    for name in ("ts_ns", "rx_ns"):
        table = table.set_column(table.schema.get_field_index(name), name, table[name].cast("int64"))
    return table.to_pylist()


def read_csv(path) -> list[dict]:
    with open(path, newline="") as f:
        return [
            {
                "stream_id": int(r["stream_id"]),
                "seq": int(r["seq"]),
                "ts_ns": int(r["ts_ns"]),
                "rx_ns": int(r["rx_ns"]) if r["rx_ns"] else None,
                "payload": bytes.fromhex(r["payload"]),
            }
            for r in csv.DictReader(f)
        ]


def read_mcap(path) -> tuple[list[dict], dict[str, list[dict]], dict]:
    frames, others = [], {}
    with open(path, "rb") as f:
        reader = mcap_reader.make_reader(f)
        for _, channel, message in reader.iter_messages(log_time_order=False):
            if channel.topic.startswith("stream/"):
                frames.append(
                    {
                        "stream_id": int(channel.topic.split("/")[1]),
                        "seq": message.sequence,
                        "ts_ns": message.publish_time,
                        "rx_ns": message.log_time,
                        "payload": message.data,
                    }
                )
            else:
                others.setdefault(channel.topic, []).append(json.loads(message.data))
        metadata = {m.name: m.metadata for m in reader.iter_metadata()}
    return frames, others, metadata


READERS = {".parquet": read_parquet, ".csv": read_csv, ".mcap": lambda path: read_mcap(path)[0]}


@pytest.mark.parametrize("extension", READERS.keys())
def test_a_recorded_capture_reads_back_whole_with_host_times(tmp_path, recorded, extension):
    capture, rows, (sent_from, sent_by) = recorded
    out = tmp_path / f"run{extension}"
    result = export(capture, out)
    assert result.stdout == f"wrote 300 frames (300 with rx_ns) to {out}; bad chunks 1, incomplete bytes 0\n"
    assert result.stderr == "kelpo-schema: COBS decode failed (3 bytes)\n"  # no progress bar off a terminal
    got = READERS[extension](out)
    assert [(r["stream_id"], r["seq"], r["ts_ns"], r["payload"]) for r in got] == rows
    assert all(sent_from <= r["rx_ns"] <= sent_by for r in got)
    # Each frame has the time of the read that completed it: never earlier than an earlier frame's.
    times = [r["rx_ns"] for r in got]
    assert times == sorted(times)


def test_the_mcap_keeps_bad_chunks_gaps_and_a_summary(tmp_path, recorded):
    capture, rows, _ = recorded
    out = tmp_path / "run.mcap"
    export(capture, out)
    _, others, metadata = read_mcap(out)
    middle = len(b"".join(_creader.encode(*row) for row in rows[:150]))
    assert others["creader/bad"] == [{"type": "bad", "offset": middle, "len": 3, "reason": "cobs"}]
    assert [(g["stream_id"], g["previous_seq"], g["seq"]) for g in others["creader/gaps"]] == [(2, 32, 500), (2, 500, 34)]
    assert metadata["creader"]["frames"] == "300" and metadata["creader"]["source"] == str(capture)


@pytest.mark.parametrize("extension", READERS.keys())
def test_streams_are_filtered_and_a_capture_without_times_gives_none(tmp_path, extension):
    capture = tmp_path / "plain.bin"
    rows = frames_sent()
    capture.write_bytes(b"".join(_creader.encode(*row) for row in rows))  # no index beside it
    out = tmp_path / f"some{extension}"
    result = export(capture, out, "--stream", "1", "--stream", "3")
    assert result.stdout.startswith("wrote 200 of 300 frames (0 with rx_ns)")
    got = READERS[extension](out)
    want = [row for row in rows if row[0] != 2]
    assert [(r["stream_id"], r["seq"], r["ts_ns"], r["payload"]) for r in got] == want
    # MCAP needs a log time: the frame's own timestamp stands in.
    assert [r["rx_ns"] for r in got] == ([ts for _, _, ts, _ in want] if extension == ".mcap" else [None] * 200)


def test_times_before_the_epoch_are_written_as_0_in_mcap(tmp_path):
    capture = tmp_path / "early.bin"
    capture.write_bytes(_creader.encode(1, 0, -5, b"x") + _creader.encode(1, 1, 5, b"y"))
    export(capture, tmp_path / "early.mcap")
    frames, _, metadata = read_mcap(tmp_path / "early.mcap")
    assert [(r["ts_ns"], r["rx_ns"]) for r in frames] == [(0, 0), (5, 5)]
    assert metadata["creader"]["frames_with_times_before_epoch_written_as_0"] == "1"


SAMPLE = str(resources.files("creader").joinpath("data", "sample_capture.bin"))


def test_the_sample_exports_by_default_with_its_own_map(tmp_path):
    result = creader("export", "-o", str(tmp_path / "s.csv"))
    assert result.returncode == 0, result.stderr
    rows = {}
    for name in ("imu", "gps", "motor", "unmapped"):
        with open(tmp_path / "s.csv" / f"{name}.csv", newline="") as f:
            rows[name] = list(csv.DictReader(f))
    assert {name: len(r) for name, r in rows.items()} == {"imu": 23, "gps": 12, "motor": 4, "unmapped": 0}
    assert [(r["t_ms"], r["rpm"]) for r in rows["motor"]] == [("0", "1200"), ("60", "1303"), ("120", "1350"),
                                                              ("180", "1316")]
    assert all(9.0 < float(r["accel.z"]) < 10.5 for r in rows["imu"])


def test_the_sample_named_by_its_path_exports_as_bytes(tmp_path):
    result = creader("export", SAMPLE, "-o", str(tmp_path / "s.csv"))
    assert result.returncode == 0, result.stderr
    assert len(read_csv(tmp_path / "s.csv")) == 39


BAD_EXPORTS = {
    "unknown extension": (lambda tmp, cap: [str(cap), "-o", str(tmp / "x.txt")],
                          "{tmp}/x.txt: '.txt' is not a format export writes (.parquet, .csv, .mcap)"),
    "no extension": (lambda tmp, cap: [str(cap), "-o", str(tmp / "x")],
                     "{tmp}/x: no extension is not a format export writes (.parquet, .csv, .mcap)"),
    "existing output": (lambda tmp, cap: [str(cap), "-o", str(tmp / "taken.csv")],
                        "{tmp}/taken.csv: already exists (--force overwrites it)"),
    "output is the capture": (lambda tmp, cap: [str(tmp / "taken.csv"), "-o", str(tmp / "taken.csv"), "--force"],
                              "{tmp}/taken.csv: is the capture being exported"),
    "output in a missing directory": (lambda tmp, cap: [str(cap), "-o", str(tmp / "no" / "x.csv")],
                                      "{tmp}/no/x.csv: no such file or directory"),
    "missing capture": (lambda tmp, cap: [str(tmp / "absent.bin"), "-o", str(tmp / "y.csv")],
                        "{tmp}/absent.bin: no such file or directory"),
    "capture is a directory": (lambda tmp, cap: [str(tmp), "-o", str(tmp / "y.csv")], "{tmp}: is a directory"),
    "output a FIFO nobody reads": (lambda tmp, cap: os.mkfifo(tmp / "out.csv") or [str(cap), "-o", str(tmp / "out.csv"), "--force"],
                                   "{tmp}/out.csv: a FIFO with no reader"),
}


@pytest.mark.parametrize("make_args, message", BAD_EXPORTS.values(), ids=BAD_EXPORTS.keys())
def test_bad_requests_end_in_one_line_and_leave_nothing_behind(tmp_path, make_args, message):
    capture = tmp_path / "cap.bin"
    capture.write_bytes(b"".join(_creader.encode(*row) for row in frames_sent()))
    (tmp_path / "taken.csv").write_text("earlier")
    args = make_args(tmp_path, capture)
    before = sorted(os.listdir(tmp_path))
    result = creader("export", *args)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == f"creader: {message.format(tmp=tmp_path)}\n"
    assert sorted(os.listdir(tmp_path)) == before
    assert (tmp_path / "taken.csv").read_text() == "earlier"


@pytest.mark.parametrize(
    "extension, library, more, message",
    [
        (".parquet", "pyarrow", [], "export to .parquet needs pyarrow: pip install 'kelpo-creader[export]'"),
        (".mcap", "mcap", [], "export to .mcap needs mcap: pip install 'kelpo-creader[export]'"),
        (".csv", "pyarrow", ["--schema", "1=struct:<I:n"],
         "export with --schema needs pyarrow: pip install 'kelpo-creader[schema]'"),
    ],
)
def test_without_the_export_extra_the_message_names_it(tmp_path, extension, library, more, message):
    out = tmp_path / f"never{extension}"
    hide = (
        f"import sys; sys.modules[{library!r}] = None; from creader.__main__ import main; "
        f"sys.exit(main(['export', '-o', {str(out)!r}, *{more!r}]))"
    )
    result = subprocess.run([sys.executable, "-c", hide], capture_output=True, text=True, timeout=PATIENCE)
    assert result.returncode == 2
    assert result.stderr == f"creader: {message}\n"
    assert not out.exists()


def test_a_disk_that_fills_up_leaves_no_partial_export(tmp_path):
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount_point)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a small tmpfs here")
    try:
        capture = tmp_path / "big.bin"
        capture.write_bytes(b"".join(_creader.encode(1, n, n, os.urandom(100)) for n in range(2000)))
        for extension in READERS:
            for force in (False, True):
                out = mount_point / f"big{extension}"
                if force:
                    out.write_text("earlier")
                result = creader("export", str(capture), "-o", str(out), *(["--force"] if force else []))
                assert (result.returncode, result.stderr) == (2, f"creader: {out}: no space left on device\n")
                assert os.listdir(mount_point) == ([out.name] if force else [])
                if force:  # never replaced by what did not fit
                    assert out.read_text() == "earlier"
                    out.unlink()
    finally:
        subprocess.run(["umount", str(mount_point)], check=True)


def test_progress_is_drawn_on_a_terminal_only(monkeypatch):
    class Terminal(io.StringIO):
        def __init__(self, tty: bool):
            super().__init__()
            self.tty = tty

        def isatty(self) -> bool:
            return self.tty

    monkeypatch.setattr(progress, "SHOW_AFTER_S", 0)
    for tty in (True, False):
        stderr = Terminal(tty)
        monkeypatch.setattr(sys, "stderr", stderr)
        with progress.byte_progress(1000, "export") as advance:
            advance(500)
            advance(500)
        assert ("export" in stderr.getvalue()) is tty, stderr.getvalue()


def exporting_from_a_pipe(tmp_path, out, *args) -> subprocess.Popen:
    """An export of standard input that has taken in 4 MiB (more than a pipe
    holds, so it has read and written) and waits for more."""
    proc = start("export", "-", "-o", str(out), *args, stdin=subprocess.PIPE, text=False)
    frame = b"".join(_creader.encode(n % 3, n, n, os.urandom(200)) for n in range(1000))
    for _ in range((4 << 20) // len(frame) + 1):
        proc.stdin.write(frame)
    proc.stdin.flush()
    return proc


# Each signal, the output made new or replacing an earlier file with --force.
ENDINGS = {
    "SIGINT over an earlier file": (signal.SIGINT, True, 130, "creader: export interrupted by SIGINT: {out} not written\n"),
    "SIGTERM": (signal.SIGTERM, False, 143, "creader: export interrupted by SIGTERM: {out} not written\n"),
    "SIGHUP over an earlier file": (signal.SIGHUP, True, 129, "creader: export interrupted by SIGHUP: {out} not written\n"),
    "SIGKILL": (signal.SIGKILL, False, -9, ""),  # no clean-up at all: the output never had a name
}


@pytest.mark.parametrize("extension", READERS.keys())
@pytest.mark.parametrize("ending", ENDINGS.keys())
def test_a_signal_during_an_export_leaves_no_output_and_an_earlier_one_as_it_was(tmp_path, extension, ending):
    signum, force, status, message = ENDINGS[ending]
    out = tmp_path / f"out{extension}"
    if force:
        out.write_text("earlier")
    proc = exporting_from_a_pipe(tmp_path, out, *(["--force"] if force else []))
    try:
        proc.send_signal(signum)
        _, err = proc.communicate(timeout=PATIENCE)
    finally:
        proc.kill()
    assert (proc.returncode, err.decode()) == (status, message.format(out=out))  # no traceback
    assert os.listdir(tmp_path) == ([out.name] if force else [])
    if force:
        assert out.read_text() == "earlier"


def test_a_forced_export_replaces_whole_keeping_permissions_and_links(tmp_path):
    real = tmp_path / "real.csv"
    real.write_text("earlier")
    os.chmod(real, 0o600)
    link = tmp_path / "link.csv"
    link.symlink_to(real.name)
    result = creader("export", SAMPLE, "-o", str(link), "--force")  # one file: the sample by its path, as bytes
    assert result.returncode == 0, result.stderr
    assert link.is_symlink() and len(read_csv(real)) == 39  # written where the link leads, as before
    assert stat.S_IMODE(real.stat().st_mode) == 0o600
    assert sorted(os.listdir(tmp_path)) == ["link.csv", "real.csv"]


def test_an_output_whose_name_was_taken_meanwhile_is_refused_not_replaced(tmp_path):
    out = tmp_path / "x.csv"
    with pytest.raises(CommandError, match="already exists"), files.complete_file(str(out), force=False) as target:
        os.write(target.fd, b"ours")
        out.write_text("theirs")  # made by another program while the export ran
    assert out.read_text() == "theirs" and os.listdir(tmp_path) == ["x.csv"]


def test_parquet_times_are_utc_timestamps(tmp_path, recorded):
    capture, rows, _ = recorded
    export(capture, tmp_path / "run.parquet")
    schema = pq.read_schema(tmp_path / "run.parquet")
    assert [str(schema.field(n).type) for n in ("ts_ns", "rx_ns")] == ["timestamp[ns, tz=UTC]"] * 2
    first = pq.read_table(tmp_path / "run.parquet")["ts_ns"][0].value
    assert first == rows[0][2]  # nanoseconds since the epoch, unchanged


# ---------------------------------------------------------------- with a schema


MOTOR = "<IhhB3x"
T0 = 1_765_789_200_000_000_000


def telemetry_map(directory) -> str:
    from importlib import resources

    descriptors = resources.files("creader").joinpath("data", "schemas", "telemetry.binpb")
    path = directory / "telemetry.toml"
    path.write_text(
        f'descriptor_set = "{descriptors}"\n'
        '[streams.1]\nname = "imu"\nprotobuf = "kelpo_schema.v1.telemetry.Imu"\n'
        '[streams.2]\nname = "mag"\nprotobuf = "kelpo_schema.v1.telemetry.Vector3"\n'
        '[streams.4]\nname = "battery"\nprotobuf = "kelpo_schema.v1.telemetry.Battery"\n'
        f'[streams.5]\nname = "motor"\nstruct = "{MOTOR}"\nfields = ["t_ms", "current_ma", "rpm", "flags"]\n'
    )
    return str(path)


@pytest.fixture(scope="module")
def telemetry(tmp_path_factory):
    """A capture of three protobuf streams (imu 1, mag 2, battery 4), a C
    struct stream (motor 5) and a stream the map leaves out (9), with a
    payload of imu and one of motor that do not decode; its map; and what was
    sent: {stream id: [(seq, ts_ns, payload)]}."""
    schema = pytest.importorskip("creader.schema")
    here = tmp_path_factory.mktemp("telemetry")
    map_path = telemetry_map(here)
    types = schema.load(map_path)
    imu, vector3, battery = (types[sid].message_class for sid in (1, 2, 4))
    sent: dict[int, list] = {1: [], 2: [], 4: [], 5: [], 9: []}
    for n in range(200):
        t = T0 + n * 1_000_000
        one = imu(temperature_c=20 + n / 8, saturated=n % 7 == 0)
        one.accel.x, one.accel.z, one.gyro.y = n, -9.75, n / 4
        pack = battery(voltage_v=12, current_a=n / 8, state=n % 5, cell_voltage_v=[4.0, 3.5][: n % 3])
        if n % 2:
            pack.charge_percent = n // 2
        sent[1].append((n, t, one.SerializeToString()))
        sent[2].append((n, t + 1, vector3(x=n, y=-n, z=0.5).SerializeToString()))
        sent[4].append((n, t + 2, pack.SerializeToString()))
        sent[5].append((n, t + 3, struct.pack(MOTOR, n, -n, 3 * n, n % 256)))
        sent[9].append((n, t + 4, bytes([n % 256]) * 3))
    sent[1].append((200, T0 + 200_000_000, b"\xff\xff"))  # no protobuf message
    sent[5].append((200, T0 + 200_000_003, b"\x01\x02"))  # too short for the layout
    frames = sorted(((ts, sid, seq, p) for sid, rows in sent.items() for seq, ts, p in rows))
    capture = here / "telemetry.bin"
    capture.write_bytes(b"".join(_creader.encode(sid, seq, ts, p) for ts, sid, seq, p in frames))
    return capture, map_path, sent, types


def export_typed(telemetry, out, *args) -> subprocess.CompletedProcess:
    capture, map_path, _, _ = telemetry
    return export(capture, out, "--schema", map_path, *args)


def test_typed_parquet_reads_in_pandas_with_its_types(tmp_path, telemetry):
    pd = pytest.importorskip("pandas")
    _, _, sent, types = telemetry
    out = tmp_path / "run.parquet"
    result = export_typed(telemetry, out)
    assert result.stdout.splitlines() == [
        f"wrote 1002 frames (0 with rx_ns) to {out}; bad chunks 0, incomplete bytes 0",
        f"  stream 1 imu (kelpo_schema.v1.telemetry.Imu): 201 rows, 1 undecodable (protobuf payload did not parse: 1) -> {out}/imu.parquet",
        f"  stream 2 mag (kelpo_schema.v1.telemetry.Vector3): 200 rows -> {out}/mag.parquet",
        f"  stream 4 battery (kelpo_schema.v1.telemetry.Battery): 200 rows -> {out}/battery.parquet",
        f"  stream 5 motor ({MOTOR}): 201 rows, 1 undecodable (payload of 2 bytes, the layout takes 12: 1) -> {out}/motor.parquet",
        f"  streams not in the map: 200 frames -> {out}/unmapped.parquet",
    ]
    assert sorted(os.listdir(out)) == [
        "_creader-export.json", "battery.parquet", "imu.parquet", "mag.parquet", "motor.parquet", "unmapped.parquet"
    ]
    imu = pd.read_parquet(out / "imu.parquet")
    assert {k: str(v) for k, v in imu.dtypes.items()} == {
        "stream_id": "uint32", "seq": "uint32", "ts_ns": "datetime64[ns, UTC]", "rx_ns": "datetime64[ns, UTC]",
        "accel": "object", "gyro": "object", "temperature_c": "float32", "saturated": "object",
        "bad": "str", "bad_payload": "object",
    }
    want = [types.to_mapping(p, 1) for _, _, p in sent[1][:200]]
    got = imu[["accel", "gyro", "temperature_c", "saturated"]].head(200).to_dict("records")
    assert [{**g, "temperature_c": float(g["temperature_c"])} for g in got] == want
    assert imu["ts_ns"].iloc[3] == pd.Timestamp(T0 + 3_000_000, unit="ns", tz="UTC")
    assert imu.iloc[200][["bad", "bad_payload"]].tolist() == ["protobuf payload did not parse", b"\xff\xff"]
    battery = pd.read_parquet(out / "battery.parquet")
    assert battery["state"].head(5).tolist() == [
        "STATE_UNSPECIFIED", "STATE_DISCHARGING", "STATE_CHARGING", "STATE_FULL", "STATE_FAULT"
    ]
    assert battery["charge_percent"].head(4).isna().tolist() == [True, False, True, False]  # optional: null where unset
    assert [list(v) for v in battery["cell_voltage_v"].head(3)] == [[], [4.0], [4.0, 3.5]]
    motor = pd.read_parquet(out / "motor.parquet")
    assert str(motor.dtypes["current_ma"]) == "float64"  # int16 with a null, the row that did not decode
    assert motor.head(200)[["t_ms", "current_ma", "rpm", "flags"]].astype(int).values.tolist() == [
        list(struct.unpack(MOTOR, p)) for _, _, p in sent[5][:200]
    ]
    unmapped = pq.read_table(out / "unmapped.parquet")
    assert unmapped["payload"].to_pylist() == [p for _, _, p in sent[9]]
    manifest = json.loads((out / "_creader-export.json").read_text())
    assert [(s["stream_id"], s["file"], s["rows"], s["undecodable"]) for s in manifest["streams"]] == [
        (1, "imu.parquet", 201, {"protobuf payload did not parse": 1}), (2, "mag.parquet", 200, {}),
        (4, "battery.parquet", 200, {}), (5, "motor.parquet", 201, {"payload of 2 bytes, the layout takes 12": 1}),
    ]


def test_typed_parquet_answers_duckdb_without_decoding_code(tmp_path, telemetry):
    duckdb = pytest.importorskip("duckdb")
    _, _, sent, types = telemetry
    out = tmp_path / "run.parquet"
    export_typed(telemetry, out)
    rows = duckdb.sql(
        f"SELECT state, count(*), min(seq), max(charge_percent), sum(current_a) "
        f"FROM '{out}/battery.parquet' GROUP BY state ORDER BY state"
    ).fetchall()
    by_state: dict[str, list] = {}
    for seq, _, payload in sent[4]:
        message = types.to_mapping(payload, 4)
        by_state.setdefault(message["state"], []).append((seq, message["charge_percent"], message["current_a"]))
    assert rows == [
        (state, len(v), min(s for s, _, _ in v), max(c for _, c, _ in v if c is not None), sum(a for _, _, a in v))
        for state, v in sorted(by_state.items())
    ]
    nested = duckdb.sql(
        f"SELECT count(*), max(accel.x), count(bad), min(ts_ns) FROM '{out}/imu.parquet'"
    ).fetchall()[0]
    assert nested[:3] == (201, 199.0, 1)
    assert nested[3].isoformat() == "2025-12-15T09:00:00+00:00"  # a timestamp with time zone, UTC


def test_typed_csv_is_a_directory_of_flat_files(tmp_path, telemetry):
    _, _, sent, _ = telemetry
    out = tmp_path / "run.csv"
    export_typed(telemetry, out)
    assert sorted(os.listdir(out)) == ["_creader-export.json", "battery.csv", "imu.csv", "mag.csv", "motor.csv", "unmapped.csv"]
    with open(out / "imu.csv", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == [
        "stream_id", "seq", "ts_ns", "rx_ns", "accel.x", "accel.y", "accel.z", "gyro.x", "gyro.y", "gyro.z",
        "temperature_c", "saturated", "bad", "bad_payload",
    ]
    assert rows[4] == ["1", "3", str(T0 + 3_000_000), "", "3", "0", "-9.75", "0", "0.75", "0", "20.375", "false", "", ""]
    assert rows[-1][-2:] == ["protobuf payload did not parse", "ffff"]
    with open(out / "battery.csv", newline="") as f:
        battery = list(csv.DictReader(f))
    assert [(r["state"], r["charge_percent"], json.loads(r["cell_voltage_v"])) for r in battery[:3]] == [
        ("STATE_UNSPECIFIED", "", []), ("STATE_DISCHARGING", "0", [4.0]), ("STATE_CHARGING", "", [4.0, 3.5])
    ]
    assert read_csv(out / "unmapped.csv") == [
        {"stream_id": 9, "seq": seq, "ts_ns": ts, "rx_ns": None, "payload": p} for seq, ts, p in sent[9]
    ]


def test_typed_mcap_decodes_through_the_protobuf_decoder(tmp_path, telemetry):
    decoder = pytest.importorskip("mcap_protobuf.decoder")
    _, _, sent, types = telemetry
    out = tmp_path / "run.mcap"
    export_typed(telemetry, out)
    got: dict[str, list] = {}
    with open(out, "rb") as f:
        reader = mcap_reader.make_reader(f, decoder_factories=[decoder.DecoderFactory()])
        for schema, channel, message, decoded in reader.iter_decoded_messages(topics=["imu", "mag", "battery"]):
            assert (schema.encoding, channel.message_encoding) == ("protobuf", "protobuf")
            got.setdefault(channel.topic, []).append((message.sequence, message.publish_time, decoded))
    for topic, sid in (("imu", 1), ("mag", 2), ("battery", 4)):
        cls = types[sid].message_class
        want = [(seq, ts, cls.FromString(p)) for seq, ts, p in sent[sid][:200]]
        # Equal as messages: the decoder's own classes, compared field by field through their bytes.
        assert [(s, t, cls.FromString(m.SerializeToString())) for s, t, m in got[topic]] == want
    others: dict[str, list] = {}
    with open(out, "rb") as f:
        for schema, channel, message in mcap_reader.make_reader(f).iter_messages(
            topics=["motor", "stream/9", "creader/undecodable"]
        ):
            others.setdefault(channel.topic, []).append((schema.encoding if schema else "", message.data))
    motor = [json.loads(data) for _, data in others["motor"]]
    assert {e for e, _ in others["motor"]} == {"jsonschema"}
    assert [list(m.values()) for m in motor] == [list(struct.unpack(MOTOR, p)) for _, _, p in sent[5][:200]]
    assert [data for _, data in others["stream/9"]] == [p for _, _, p in sent[9]]
    assert [json.loads(d)["payload"] for _, d in others["creader/undecodable"]] == ["ffff", "0102"]


def test_a_stream_filter_and_streams_the_capture_lacks(tmp_path, telemetry):
    capture, map_path, _, _ = telemetry
    out = tmp_path / "some.parquet"
    result = creader("export", str(capture), "-o", str(out), "--schema", map_path, "--stream", "2", "--stream", "7")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[1:] == [
        f"  stream 2 mag (kelpo_schema.v1.telemetry.Vector3): 200 rows -> {out}/mag.parquet",
        f"  streams not in the map: 0 frames -> {out}/unmapped.parquet",
    ]
    assert sorted(os.listdir(out)) == ["_creader-export.json", "mag.parquet", "unmapped.parquet"]
    lacking = tmp_path / "lacking.toml"
    lacking.write_text(pathlib_text(map_path) + '[streams.7]\nname = "gps/fix"\nstruct = "<dd"\nfields = ["lat", "lon"]\n')
    result = creader("export", str(capture), "-o", str(tmp_path / "l.parquet"), "--schema", str(lacking))
    assert result.returncode == 0, result.stderr
    assert result.stderr == "creader: note: the map names streams the capture lacks: 7 (gps/fix)\n"
    empty = pq.read_table(tmp_path / "l.parquet" / "gps_fix.parquet")  # its file all the same, empty
    assert empty.num_rows == 0 and empty.column_names[4:6] == ["lat", "lon"]


def pathlib_text(path) -> str:
    with open(path) as f:
        return f.read()


def test_a_python_decoders_rows_that_do_not_fit_are_kept_as_bytes(tmp_path):
    (tmp_path / "decoders.py").write_text(
        "def reading(data):\n"
        "    fix = None if data[0] < 2 else data[0] / 2  # null at first, a number later\n"
        "    return {'n': data[0], 'label': 'x' * data[0], 'fix': fix} if data[0] < 200 else {'n': 'many'}\n"
    )
    (tmp_path / "map.toml").write_text('[streams.3]\nname = "readings"\npython = "decoders.py:reading"\n')
    capture = tmp_path / "cap.bin"
    capture.write_bytes(b"".join(_creader.encode(3, n, n, bytes([n])) for n in (1, 2, 250, 3)))
    out = tmp_path / "run.parquet"
    result = export(capture, out, "--schema", str(tmp_path / "map.toml"))
    assert "4 rows, 1 undecodable (decoder returned values that do not fit the columns: 1)" in result.stdout
    table = pq.read_table(out / "readings.parquet")
    assert table.column_names == ["stream_id", "seq", "ts_ns", "rx_ns", "n", "label", "fix", "bad", "bad_payload"]
    assert str(table.schema.field("fix").type) == "double"
    assert table.select(["n", "label", "fix", "bad_payload"]).to_pylist() == [
        {"n": 1, "label": "x", "fix": None, "bad_payload": None}, {"n": 2, "label": "xx", "fix": 1.0, "bad_payload": None},
        {"n": None, "label": None, "fix": None, "bad_payload": b"\xfa"},
        {"n": 3, "label": "xxx", "fix": 1.5, "bad_payload": None},
    ]


@pytest.mark.parametrize("extension", [".parquet", ".csv"])
def test_a_typed_export_replaces_only_an_earlier_export(tmp_path, telemetry, extension):
    out = tmp_path / f"run{extension}"
    export_typed(telemetry, out)
    (out / f"imu{extension}").write_text("stale")
    again = creader("export", str(telemetry[0]), "-o", str(out), "--schema", telemetry[1])
    assert (again.returncode, again.stderr) == (2, f"creader: {out}: already exists (--force overwrites it)\n")
    export_typed(telemetry, out, "--force")
    assert (out / f"imu{extension}").read_bytes() != b"stale"
    assert sorted(os.listdir(tmp_path)) == [out.name]  # nothing beside it: the earlier export is gone
    mine = tmp_path / f"mine{extension}"
    mine.mkdir()
    (mine / "notes.txt").write_text("keep")
    refused = creader("export", str(telemetry[0]), "-o", str(mine), "--schema", telemetry[1], "--force")
    assert (refused.returncode, refused.stderr) == (
        2, f"creader: {mine}: not an export directory creader wrote: kept (remove it, or choose another OUT)\n"
    )
    assert os.listdir(mine) == ["notes.txt"]


def contents(out) -> dict[str, bytes]:
    """What an export holds: its files by name, or the one file."""
    if out.is_dir():
        return {name: (out / name).read_bytes() for name in os.listdir(out)}
    return {out.name: out.read_bytes()}


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
@pytest.mark.parametrize("force", [False, True])
@pytest.mark.parametrize("extension", [".parquet", ".mcap"])
def test_a_signal_during_a_typed_export_leaves_nothing(tmp_path, telemetry, signum, status, force, extension):
    out = tmp_path / f"out{extension}"
    if force:
        export_typed(telemetry, out)
        before = contents(out)
    proc = exporting_from_a_pipe(tmp_path, out, "--schema", "0=struct:<B:b", *(["--force"] if force else []))
    try:
        proc.send_signal(signum)
        _, err = proc.communicate(timeout=PATIENCE)
    finally:
        proc.kill()
    assert (proc.returncode, err.decode()) == (status, f"creader: export interrupted by {signal.Signals(signum).name}: {out} not written\n")
    assert os.listdir(tmp_path) == ([out.name] if force else [])  # no hidden directory left
    if force:
        assert contents(out) == before


def test_typed_mcap_json_messages_are_strict_json(tmp_path):
    (tmp_path / "decoders.py").write_text(
        "import math\n"
        "def odd(data):\n"
        "    return {'nan': math.nan, 'up': math.inf, 'down': -math.inf, 'text': 'NaN Infinity', 'x': data[0]}\n"
    )
    (tmp_path / "map.toml").write_text(
        '[streams.3]\nname = "odd"\npython = "decoders.py:odd"\n'
        '[streams.5]\nname = "pair"\nstruct = "<fd"\nfields = ["f", "d"]\n'
    )
    capture = tmp_path / "cap.bin"
    capture.write_bytes(
        _creader.encode(3, 0, 0, b"\x07")
        + b"".join(_creader.encode(5, n, n, struct.pack("<fd", f, d))
                   for n, (f, d) in enumerate([(float("nan"), float("-inf")), (float("inf"), 2.5)]))
    )
    out = tmp_path / "run.mcap"
    export(capture, out, "--schema", str(tmp_path / "map.toml"))

    def refuse(name):
        raise ValueError(f"{name} is not JSON")

    got: dict[str, list] = {}
    with open(out, "rb") as f:
        for _, channel, message in mcap_reader.make_reader(f).iter_messages(topics=["odd", "pair"]):
            got.setdefault(channel.topic, []).append(json.loads(message.data, parse_constant=refuse))
    assert got == {
        "odd": [{"nan": "NaN", "up": "Infinity", "down": "-Infinity", "text": "NaN Infinity", "x": 7}],
        "pair": [{"f": "NaN", "d": "-Infinity"}, {"f": "Infinity", "d": 2.5}],
    }


FEW_FILES = 64


def few_files():
    import resource

    resource.setrlimit(resource.RLIMIT_NOFILE, (FEW_FILES, FEW_FILES))


@pytest.mark.parametrize("extension", [".parquet", ".csv"])
@pytest.mark.parametrize("fits", [True, False], ids=["each stream a little", "each stream a row group"])
def test_a_map_of_more_streams_than_open_files_exports_or_leaves_nothing(tmp_path, extension, fits):
    """Files open only when written to: a capture whose streams each fit in
    memory until the end exports whole; one that makes every stream write a
    row group on the way fails in one line, leaving nothing behind."""
    streams = 300
    # A value bigger than a row group's bytes: each stream writes its row as it comes.
    (tmp_path / "wide.py").write_text('def text(data):\n    return {"s": "x" * (9 << 20)}\n')
    kind = 'struct = "<B"\nfields = ["x"]' if fits else 'python = "wide.py:text"'
    (tmp_path / "map.toml").write_text("".join(f"[streams.{sid}]\n{kind}\n" for sid in range(1, streams + 1)))
    capture = tmp_path / "cap.bin"
    capture.write_bytes(b"".join(_creader.encode(sid, 0, 0, b"\x07") for sid in range(1, streams + 1)))
    before = set(os.listdir(tmp_path))
    out = tmp_path / f"wide{extension}"
    result = subprocess.run(
        [sys.executable, "-m", "creader", "export", str(capture), "-o", str(out), "--schema", str(tmp_path / "map.toml")],
        capture_output=True, text=True, preexec_fn=few_files, timeout=120, check=False,
    )
    if fits:
        assert result.returncode == 0, result.stderr
        assert len(os.listdir(out)) == streams + 2  # the streams', unmapped and the manifest
    else:
        assert result.returncode == 2
        assert result.stderr == (
            f"creader: {out}: too many open files: a stream's file stays open once written to, and the map has "
            f"{streams} streams; the limit of open files is {FEW_FILES} (raise it with ulimit -n)\n"
        )
        assert set(os.listdir(tmp_path)) == before
