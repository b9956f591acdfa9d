"""The live view of a device: read-only unless asked to ping, and loud about silence."""

import fcntl
import os
import re
import select
import struct
import time
from importlib import resources

import pytest

import _creader
import reference_wire as ref
from cli import creader, start
from ptys import PATIENCE, PtyDevice


@pytest.mark.parametrize("ping", [False, True], ids=["read-only --frames", "--ping"])
def test_monitor_writes_to_the_device_only_when_asked_to_ping(ping):
    dev = PtyDevice()
    proc = start("monitor", dev.path, "--seconds", "1.5", "--ping" if ping else "--frames")
    heard = b""
    seq = 0
    deadline = time.monotonic() + PATIENCE
    try:
        # Play the peer: a frame every 10 ms, and keep whatever the monitor writes.
        while proc.poll() is None and time.monotonic() < deadline:
            dev.write(ref.encode_framed(1, seq, time.time_ns(), b"telemetry"))
            seq += 1
            if select.select([dev.master], [], [], 0.01)[0]:
                heard += os.read(dev.master, 65536)
        out, err = proc.communicate(timeout=PATIENCE)
    finally:
        dev.close()
    assert proc.returncode == 0, err
    assert out.startswith(f"monitoring {dev.path} ({'sending pings' if ping else 'read-only'}) for 1.5 s\n")
    assert re.search(r"^\s+0\.5s \| s1 +\d+/s .* \| gaps 0", out, re.M), out
    total = int(re.search(r"^\s+total\s+(\d+)", out, re.M).group(1))
    assert total > 10
    assert re.search(r"^\s+1\.0s \| .* \| link up opens 1( \||$)", out, re.M), out
    # The summary's counters are the stopped Reader's final ones (wrapped over lines).
    summary = out[out.index("\nreader: connected False ") :]
    assert re.search(rf"\bframes_in {total}\b", summary), out
    sent = ref.StreamDecoder().feed(heard)
    if ping:
        assert sent and {stream for stream, *_ in sent} == {100}
    else:
        assert heard == b""
        assert re.search(r"^stream 1 seq 0 ts_ns \d+ len 9 \[74 65 6c 65 6d 65 74 72 79\]$", out, re.M), out


@pytest.mark.parametrize("command", ["monitor", "demo"])
def test_a_missing_or_silent_device_is_reported(command):
    missing = creader(command, "/dev/ttyACM-absent", "--seconds", "1")
    assert (missing.returncode, missing.stderr) == (2, "creader: /dev/ttyACM-absent: no such file or directory\n")

    dev = PtyDevice()
    try:
        silent = creader(command, dev.path, "--seconds", "1")
    finally:
        dev.close()
    assert silent.returncode == 1
    assert silent.stderr == f"creader: {dev.path}: no frames received in 1 s\n"


def test_a_device_that_never_opens_is_told_apart_from_a_silent_one():
    dev = PtyDevice()
    try:
        fcntl.flock(dev.slave, fcntl.LOCK_EX | fcntl.LOCK_NB)  # held by another program: refused
        result = creader("monitor", dev.path, "--seconds", "0.5")
    finally:
        dev.close()
    assert result.returncode == 1
    assert result.stderr.endswith(f"creader: {dev.path}: no frames received in 0.5 s (it never opened)\n")


def test_status_line_shows_the_link_and_only_the_losses_that_happened():
    from creader import live

    stats = {"connected": False, "usb_state": "SUSPENDED", "opens": 3, "bad_cobs": 2, "out_shed": 0}
    line = live.LinkView(one_way_latency=False).status_line(1.0, 0.5, 0, stats)
    assert line.endswith("| gaps 0 | link down usb SUSPENDED opens 3 bad_cobs 2")


def test_a_capture_file_is_replayed_to_its_end():
    from importlib import resources

    # No --seconds: the view ends with the file, as the Reader's replay does.
    sample = resources.files("creader").joinpath("data", "sample_capture.bin")
    result = creader("monitor", str(sample))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"monitoring {sample} (read-only) until its end or Ctrl-C\n")
    assert re.search(r"^\s+total\s+39\s", result.stdout, re.M), result.stdout


def stream_into(devices, stop):
    """Plays each device as a board that sends a frame on stream 1 every 10 ms."""
    seq = 0
    while not stop.wait(0.01):
        for device in devices:
            device.send(1, seq, time.time_ns(), b"telemetry")
        seq += 1


def test_several_devices_share_one_view_and_one_summary_and_a_silent_one_is_named():
    import threading

    from creader.testing import VirtualDevice

    with VirtualDevice() as a, VirtualDevice() as b, VirtualDevice() as silent:
        stop = threading.Event()
        board = threading.Thread(target=stream_into, args=([a, b], stop))
        board.start()
        try:
            result = creader("monitor", a.path, b.path, silent.path, "--seconds", "1.5")
        finally:
            stop.set()
            board.join()
    out = result.stdout
    assert result.returncode == 1, result.stderr
    assert result.stderr == f"creader: {silent.path}: no frames received in 1.5 s\n"
    assert out.startswith(f"monitoring {a.path}, {b.path}, {silent.path} (read-only) for 1.5 s\n")
    for path in (a.path, b.path):
        assert re.search(rf"^\s+0\.5s \| {re.escape(path)} \| s1 +\d+/s .* \| link up opens 1", out, re.M), out
    assert re.search(rf"^\s+0\.5s \| {re.escape(silent.path)} \| no frames \|", out, re.M), out
    # Each device's summary under its path, then the totals of all.
    totals = []
    for path in (a.path, b.path, silent.path):
        section = out[out.index(f"\n{path}:\n") :]
        totals.append(int(re.search(r"^\s+total\s+(\d+)", section, re.M).group(1)))
        assert "\nreader: connected False " in section
    assert totals[0] > 10 and totals[1] > 10 and totals[2] == 0
    assert re.search(rf"^all 3 devices: {sum(totals)} frames, \d+ bytes, [\d.]+ frames/s, \d+ missing$", out, re.M)


def test_two_captures_are_replayed_side_by_side_to_their_ends(tmp_path):
    from importlib import resources

    sample = resources.files("creader").joinpath("data", "sample_capture.bin").read_bytes()
    paths = [tmp_path / "one.bin", tmp_path / "two.bin"]
    for path in paths:
        path.write_bytes(sample)
    result = creader("monitor", *map(str, paths))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"monitoring {paths[0]}, {paths[1]} (read-only) until their end or Ctrl-C\n")
    assert re.search(r"^all 2 devices: 78 frames, ", result.stdout, re.M), result.stdout


def test_a_device_named_twice_is_refused_in_one_line(tmp_path):
    dev = PtyDevice()
    os.symlink(dev.path, tmp_path / "alias")
    try:
        for args, message in [
            ([dev.path, dev.path], f"creader: {dev.path}: given twice; name each device once\n"),
            ([dev.path, str(tmp_path / "alias")], f"creader: {tmp_path / 'alias'}: given twice (as {dev.path}); name each device once\n"),
        ]:
            result = creader("monitor", *args, "--seconds", "1")
            assert (result.returncode, result.stdout, result.stderr) == (2, "", message)
    finally:
        dev.close()


def test_a_terminal_gets_one_block_of_status_lines_redrawn_in_place():
    import io

    from creader import live

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    out = Terminal()
    watch = live.Watch(out)
    watch._draw(["first a", "first b"])
    watch._draw(["second a", "second b"])
    # The second block goes back to the first one's first line and overwrites it.
    assert out.getvalue() == "\rfirst a\x1b[K\nfirst b\x1b[K\x1b[1F\rsecond a\x1b[K\nsecond b\x1b[K"


def telemetry_map(tmp_path):
    """The shipped map's two protobuf streams, a struct stream, and a stream
    the board never sends."""
    from creader import schema

    shipped = str(resources.files("creader").joinpath("data", "schemas"))
    path = tmp_path / "map.toml"
    path.write_text(
        f'descriptor_set = "{shipped}/telemetry.binpb"\n'
        '[streams.1]\nname = "imu"\nprotobuf = "kelpo_schema.v1.telemetry.Imu"\n'
        '[streams.4]\nname = "battery"\nprotobuf = "kelpo_schema.v1.telemetry.Battery"\n'
        '[streams.5]\nname = "motor"\nstruct = "<IhhB3x"\nfields = ["t_ms", "current_ma", "rpm", "flags"]\n'
        '[streams.9]\nname = "gps"\nstruct = "<ii"\nfields = ["lat", "lon"]\n'
    )
    return str(path), schema.load(path)


def telemetry_frames(schemas, count):
    """`count` rounds of a board's frames: an IMU message, a battery message
    every tenth round, a C struct, and every fifth round a payload of each
    that does not decode; in order, with the last good value of each."""
    imu, battery = schemas[1].message_class, schemas[4].message_class
    frames = []
    for i in range(count):
        m = imu(temperature_c=20 + i, saturated=i % 2 == 1)
        m.accel.z = 9.5
        frames.append((1, i, m.SerializeToString()))
        if i % 10 == 0:
            frames.append((4, i // 10, battery(voltage_v=12.5, state=2, cell_voltage_v=[4.25, 4.0]).SerializeToString()))
        frames.append((5, i, struct.pack("<IhhB3x", i, -7, 1500, 3)))
        if i % 5 == 4:
            frames += [(1, 10_000 + i, b"\xff\xff"), (5, 10_000 + i, b"\x01")]
    return frames


LATEST = {
    1: "accel.x=0 accel.y=0 accel.z=9.5 temperature_c={t} saturated={s}",
    4: "voltage_v=12.5 current_a=0 state=STATE_CHARGING cell_voltage_v=[4.25,4]",
    5: "t_ms={i} current_ma=-7 rpm=1500 flags=3",
}


def test_monitor_schema_summary_has_each_streams_latest_fields_and_undecodable_counts(tmp_path):
    map_path, schemas = telemetry_map(tmp_path)
    frames = telemetry_frames(schemas, 20)
    capture = tmp_path / "board.bin"
    capture.write_bytes(b"".join(ref.encode_framed(sid, seq, seq, payload) for sid, seq, payload in frames))
    result = creader("monitor", str(capture), "--schema", map_path)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    fields = out[out.index(f"\nfields ({map_path}):\n") :].splitlines()[2:9]
    assert fields == [
        "       1 imu: 20 decoded, 4 undecoded; latest " + LATEST[1].format(t=39, s="true"),
        "           undecoded 4: protobuf payload did not parse",
        "       4 battery: 2 decoded, 0 undecoded; latest " + LATEST[4],
        "       5 motor: 20 decoded, 4 undecoded; latest " + LATEST[5].format(i=19),
        "           undecoded 4: payload of 1 bytes, the layout takes 12",
        "no frames of: 9 (gps)",
        "",
    ]


def test_monitor_schema_status_lines_show_the_latest_fields_under_the_rates(tmp_path):
    import threading

    from creader.testing import VirtualDevice

    map_path, schemas = telemetry_map(tmp_path)
    frames = telemetry_frames(schemas, 10)
    with VirtualDevice() as board:
        stop = threading.Event()

        def play():
            n = 0
            while not stop.wait(0.01):
                sid, seq, payload = frames[n % len(frames)]
                board.send(sid, seq, time.monotonic_ns(), payload)
                n += 1

        player = threading.Thread(target=play)
        player.start()
        try:
            result = creader("monitor", board.path, "--seconds", "1.5", "--schema", map_path)
        finally:
            stop.set()
            player.join()
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    first = next(i for i, line in enumerate(lines) if re.match(r"^\s+0\.5s \| s1 ", line))
    # Under the status line, a line per mapped stream seen, indented.
    under = lines[first + 1 : first + 4]
    # A machine that stalls past the decoding budget may leave frames undecoded, said so.
    behind = r"(, )?(not decoded: decoding fell behind the frames: \d+)?"
    assert re.fullmatch(r" {9}imu s1: accel\.x=0 accel\.y=0 accel\.z=9\.5 temperature_c=\d+ saturated=(true|false)"
                        rf"( \| undecoded \d+ \((protobuf payload did not parse: \d+)?{behind}\))?", under[0]), under
    assert re.fullmatch(re.escape("         battery s4: " + LATEST[4]) + rf"( \| undecoded \d+ \({behind}\))?", under[1]), under
    assert re.fullmatch(r" {9}motor s5: t_ms=\d+ current_ma=-7 rpm=1500 flags=3( \| undecoded .*)?", under[2]), under


def test_monitor_schema_shows_protobuf_map_fields(tmp_path):
    pytest.importorskip("grpc_tools")
    from creader import schema

    (tmp_path / "m.proto").write_text('syntax = "proto3";\npackage q;\nmessage Q { map<int32, string> m = 1; }\n')
    quick = f"3={tmp_path / 'm.proto'}:q.Q"
    message = schema.quick(quick)[3].message_class
    capture = tmp_path / "maps.bin"
    capture.write_bytes(b"".join(ref.encode_framed(3, n, n, message(m={n: "a"}).SerializeToString()) for n in range(3)))
    result = creader("monitor", str(capture), "--schema", quick)
    assert result.returncode == 0, result.stderr
    assert '       3 stream/3: 3 decoded, 0 undecoded; latest m={"2":"a"}' in result.stdout.splitlines()


SLOW_DECODER = "import time\ndef slow(data):\n    time.sleep(0.02)\n    return {'n': data[0]}\n"


@pytest.mark.parametrize("work, decoded, latest", [
    (0, {}, {}),                   # past the deadline already: nothing decoded
    (2, {3: 1, 4: 1}, {3: 5, 4: 4}),  # each stream's newest first: the values shown stay current
    (3, {3: 2, 4: 1}, {3: 5, 4: 4}),  # then the others in order, an older one not shown over a newer
    (100, {3: 5, 4: 2}, {3: 5, 4: 4}),
], ids=["none", "the newest", "one more", "all"])
def test_monitor_fields_decode_within_their_deadline_and_count_the_rest(tmp_path, work, decoded, latest):
    """The deadline is in decodes done, not seconds: the clock handed to
    add() counts the decoder's calls, however long each takes."""
    from creader import live_fields, schema

    (tmp_path / "slow.py").write_text(SLOW_DECODER)
    (tmp_path / "map.toml").write_text('[streams.3]\npython = "slow.py:slow"\n[streams.4]\npython = "slow.py:slow"\n')
    fields = live_fields.LatestFields(schema.load(str(tmp_path / "map.toml")))
    sent = [(3, 1), (4, 3), (3, 2), (7, 9), (3, 3), (3, 4), (4, 4), (3, 5)]
    frames, _ = _creader.deframe(b"".join(_creader.encode(sid, n, n, bytes([n])) for sid, n in sent))
    fields.add(frames, deadline=work, clock=lambda: sum(fields.decoded.values()))
    assert dict(fields.decoded) == decoded
    assert {sid: payload[0] for sid, payload in fields.latest.items()} == {k: v for k, v in latest.items() if k in decoded}
    behind = {sid: n - decoded.get(sid, 0) for sid, n in ((3, 5), (4, 2)) if n > decoded.get(sid, 0)}
    assert {sid: dict(c) for sid, c in fields.undecoded.items()} == {sid: {live_fields.BEHIND: n} for sid, n in behind.items()}
