"""Hostile input for every command, one row each: careless arguments, paths of
every kind as capture, device and output, signals mid-run, a reader that goes
away and a full disk as standard output. Each row states its input and its
outcome: the exit status, the one line on standard error (none for success),
and the files it leaves. Paths that are no device, for monitor, demo, record
and play, and the standard output of the other printing commands are in
test_cli_edges."""

import fcntl
import os
import pathlib
import select
import signal
import socket
import struct
import subprocess
import termios
import time
from importlib import resources

import pytest

from cli import COMMAND_PATIENCE, creader, start
from ptys import PATIENCE, PtyDevice, wait_until

SAMPLE = resources.files("creader").joinpath("data", "sample_capture.bin").read_bytes()
SAMPLE_INDEX = resources.files("creader").joinpath("data", "sample_capture.bin.rx").read_bytes()
HUGE = "1" + "0" * 30  # 10**30
SHIPPED_SET = resources.files("creader").joinpath("data", "schemas", "telemetry.binpb")
NOT_UTF8 = os.fsdecode(b"\xff")


class Spot:
    """A directory to run in, with what the rows name: {tmp} itself, {cap} a
    capture with its receive-time index, {dev} a pty nobody writes to, {ro} a
    directory nobody may write into, and a FIFO, a socket, a directory, a file
    and existing outputs."""

    def __init__(self, tmp):
        self.tmp = tmp
        (tmp / "cap.bin").write_bytes(SAMPLE)
        (tmp / "cap.bin.rx").write_bytes(SAMPLE_INDEX)
        (tmp / "file.bin").write_bytes(b"")
        (tmp / (NOT_UTF8 + ".bin")).write_bytes(b"")
        for taken in ("taken.bin", "taken.csv", "taken.png"):
            (tmp / taken).write_text("earlier")
        (tmp / "dir.csv").mkdir()
        os.mkfifo(tmp / "fifo")
        os.mkfifo(tmp / "fifo.png")
        os.symlink("/dev/full", tmp / "full.csv")
        os.symlink("/dev/full", tmp / "full.png")
        if len(bytes(tmp / "sock")) > 100:
            pytest.skip("the temporary directory's path is too long for a socket")
        with socket.socket(socket.AF_UNIX) as server:
            server.bind(str(tmp / "sock"))  # the socket file outlives the socket
        self.ro = read_only_directory(tmp)
        self.device = PtyDevice()

    def fill(self, text: str) -> str:
        return text.format(tmp=self.tmp, dev=self.device.path, ro=self.ro, cap=self.tmp / "cap.bin", bad=NOT_UTF8)

    def files(self) -> dict[str, bytes | None]:
        """Each entry and, for a regular file, what it holds."""
        return {
            entry.name: (pathlib.Path(entry.path).read_bytes() if entry.is_file(follow_symlinks=False) else None)
            for entry in os.scandir(self.tmp)
        }

    def close(self):
        self.device.close()


def read_only_directory(tmp):
    ro = tmp / "ro"
    ro.mkdir()
    ro.chmod(0o555)
    for directory in (str(ro), "/sys"):  # root writes anywhere, but not into sysfs
        try:
            os.close(os.open(os.path.join(directory, "probe"), os.O_WRONLY | os.O_CREAT | os.O_EXCL))
        except OSError:
            return directory
        os.unlink(os.path.join(directory, "probe"))
    pytest.skip("no directory here that this user may not write into")


@pytest.fixture
def spot(tmp_path):
    made = Spot(tmp_path)
    yield made
    made.close()


def our_lines(stderr: bytes) -> list[str]:
    """Standard error without the Reader's diagnostics (the sample has a corrupt frame)."""
    return [os.fsdecode(line) for line in stderr.splitlines() if not line.startswith(b"kelpo-schema: ")]


def assert_line(stderr: bytes, line: str | None) -> None:
    """Nothing on standard error, or exactly one line: `line`, or a line that
    starts with it when it ends in '...'."""
    lines = our_lines(stderr)
    if line is None:
        assert lines == [], stderr
    elif line.endswith("..."):
        assert len(lines) == 1 and lines[0].startswith(line[:-3]), stderr
    else:
        assert lines == [line], stderr


def row(name, args, status, line=None, left=(), marks=()):
    """One row: `args` (with Spot's {names}) end in `status`, with `line` as
    the only line on standard error, and leave the files `left` besides what
    was there."""
    return pytest.param(args, status, line, frozenset(left), id=name, marks=marks)


def check(spot, args, status, line, left, stdin=subprocess.DEVNULL):
    before = spot.files()
    result = creader(*[spot.fill(arg) for arg in args], stdin=stdin, cwd=spot.tmp, text=False)
    assert result.returncode == status, result.stderr
    assert_line(result.stderr, None if line is None else spot.fill(line))
    after = spot.files()
    assert set(after) - set(before) == left
    assert {name: after.get(name) for name in before} == before  # nothing there before is touched


ARGUMENTS = [
    row("no such command", ["bogus"], 2, "creader: argument command: invalid choice: 'bogus' ..."),
    row("no such option", ["--bogus"], 2, "creader: unrecognized arguments: --bogus"),
    row("no such option of a command", ["decode", "--bogus"], 2, "creader: unrecognized arguments: --bogus"),
    row("an argument too many", ["list", "extra"], 2, "creader: unrecognized arguments: extra"),
    row("a required option left out", ["export"], 2,
        "creader export: the following arguments are required: -o/--output"),
    row("a required path left out", ["record", "{dev}"], 2, "creader record: the following arguments are required: file"),
    row("an option without its value", ["monitor", "{dev}", "--seconds"], 2,
        "creader monitor: argument --seconds: expected one argument"),
    row("not one of the choices", ["decode", "--payload", "octal"], 2,
        "creader decode: argument --payload: invalid choice: 'octal' ..."),
    row("--version", ["--version"], 0),
    # --seconds (demo, monitor, record): a finite number above 0.
    row("seconds: a word", ["demo", "--seconds", "ten"], 2,
        "creader demo: argument --seconds: ten is not a positive number of seconds"),
    row("seconds: empty", ["record", "{dev}", "{tmp}/x.bin", "--seconds", ""], 2,
        "creader record: argument --seconds:  is not a positive number of seconds"),
    row("seconds: negative", ["monitor", "{dev}", "--seconds", "-1"], 2,
        "creader monitor: argument --seconds: -1 is not a positive number of seconds"),
    row("seconds: 0", ["demo", "--seconds", "0"], 2, "creader demo: argument --seconds: 0 is not a positive number of seconds"),
    row("seconds: nan", ["record", "{dev}", "{tmp}/x.bin", "--seconds", "nan"], 2,
        "creader record: argument --seconds: nan is not a positive number of seconds"),
    row("seconds: inf", ["monitor", "{dev}", "--seconds", "inf"], 2,
        "creader monitor: argument --seconds: inf is not a positive number of seconds"),
    row("seconds: 1e400, inf as a float", ["demo", "--seconds", "1e400"], 2,
        "creader demo: argument --seconds: 1e400 is not a positive number of seconds"),
    row("seconds: 10**30 is a long time, which a capture's end cuts short", ["monitor", "{cap}", "--seconds", HUGE], 0),
    row("seconds: 10**30 to record a file, copied to its end", ["record", "{cap}", "{tmp}/copy.bin", "--seconds", HUGE], 0,
        left={"copy.bin", "copy.bin.rx"}),
    # --stream (decode, export): an integer from 0 to 2**32 - 1.
    row("stream: a float", ["decode", "--stream", "1.5"], 2,
        "creader decode: argument --stream: 1.5 is not a stream id (0 to 4294967295)"),
    row("stream: a word", ["export", "-o", "{tmp}/x.csv", "--stream", "one"], 2,
        "creader export: argument --stream: one is not a stream id (0 to 4294967295)"),
    row("stream: empty", ["decode", "--stream", ""], 2,
        "creader decode: argument --stream:  is not a stream id (0 to 4294967295)"),
    row("stream: negative", ["decode", "--stream", "-1"], 2,
        "creader decode: argument --stream: -1 is not a stream id (0 to 4294967295)"),
    row("stream: 10**30", ["export", "-o", "{tmp}/x.csv", "--stream", HUGE], 2,
        f"creader export: argument --stream: {HUGE} is not a stream id (0 to 4294967295)"),
    row("stream: 1e400", ["decode", "--stream", "1e400"], 2,
        "creader decode: argument --stream: 1e400 is not a stream id (0 to 4294967295)"),
    row("stream: nan", ["export", "-o", "{tmp}/x.csv", "--stream", "nan"], 2,
        "creader export: argument --stream: nan is not a stream id (0 to 4294967295)"),
    # --schema (decode, monitor): a map file or one stream's quick form; a
    # fault in it is one line naming the argument, before anything is read.
    row("schema: no such file", ["decode", "--schema", "absent.toml"], 2,
        "creader decode: argument --schema: absent.toml: No such file or directory"),
    row("schema: empty", ["decode", "--schema", ""], 2,
        "creader decode: argument --schema: no schema map given (the path is empty)"),
    row("schema: a directory", ["monitor", "{cap}", "--schema", "dir.csv"], 2,
        "creader monitor: argument --schema: dir.csv: not a regular file"),
    row("schema: a FIFO nobody writes, refused without waiting", ["decode", "--schema", "fifo"], 2,
        "creader decode: argument --schema: fifo: not a regular file"),
    row("schema: /dev/null", ["monitor", "{cap}", "--schema", "/dev/null"], 2,
        "creader monitor: argument --schema: /dev/null: not a regular file"),
    row("schema: a capture, not TOML", ["decode", "--schema", "cap.bin"], 2,
        "creader decode: argument --schema: cap.bin: not TOML: ..."),
    row("schema: an empty map", ["decode", "--schema", "file.bin"], 2,
        "creader decode: argument --schema: file.bin: no [streams.ID] tables"),
    row("schema: a stream id past 2**32 - 1", ["decode", "--schema", "4294967296=struct:<B:a"], 2,
        "creader decode: argument --schema: 4294967296=struct:<B:a: streams.4294967296: ..."),
    row("schema: a stream id of 10**30", ["monitor", "{cap}", "--schema", HUGE + "=struct:<B:a"], 2,
        f"creader monitor: argument --schema: {HUGE}=struct:<B:a: streams.{HUGE}: ..."),
    row("schema: more names than the layout holds", ["decode", "--schema", "1=struct:<Q:a,b"], 2,
        "creader decode: argument --schema: 1=struct:<Q:a,b: struct format '<Q' holds 1 items, fields names 2"),
    row("schema: no such message", ["decode", "--schema", f"1={SHIPPED_SET}:no.Such"], 2,
        f"creader decode: argument --schema: 1={SHIPPED_SET}:no.Such: no message 'no.Such' in ..."),
    row("schema: no such decoder module", ["decode", "--schema", "1=python:no_such_module:f"], 2,
        "creader decode: argument --schema: 1=python:no_such_module:f: importing no_such_module: ..."),
    # What the data gets wrong is counted, never refused: a decoder that
    # raises on every payload, streams the capture lacks.
    row("schema: a decoder that raises on every payload", ["decode", "--schema", "1=python:os:getcwd", "{cap}"], 0),
    row("schema: a stream the capture lacks", ["decode", "--json", "--schema", "77=struct:<B:a"], 0),
    row("schema: a stream the replay lacks", ["monitor", "{cap}", "--schema", "77=struct:<B:a"], 0),
    row("time: not a choice", ["decode", "--time", "utc"], 2,
        "creader decode: argument --time: invalid choice: 'utc' ..."),
    # --speed (play): a finite number, 0 or more (more in test_cli_play).
    row("speed: 1e400", ["play", "{cap}", "--speed", "1e400"], 2,
        "creader play: argument --speed: 1e400 is not a speed (0: as fast as it is read, or a number from 0.001)"),
]


@pytest.mark.parametrize("args, status, line, left", ARGUMENTS)
def test_arguments(spot, args, status, line, left):
    check(spot, args, status, line, left)


CAPTURES = [
    *[
        row(f"empty path to {command}", [command, "", *rest], 2, "creader: no capture given (the path is empty)")
        for command, rest in [("decode", []), ("play", []), ("plot", ["-o", "x.png"]), ("export", ["-o", "x.csv"])]
    ],
    row("a path through a file", ["play", "{tmp}/file.bin/cap.bin"], 2, "creader: {tmp}/file.bin/cap.bin: not a directory"),
    row("a socket", ["decode", "{tmp}/sock"], 2, "creader: {tmp}/sock: no such device or address"),
    row("/dev/null to decode: nothing in it", ["decode", "/dev/null"], 0),
    row("/dev/null to play", ["play", "/dev/null"], 2, "creader: /dev/null: no frames in it to play"),
    row("/dev/null to export: an empty table", ["export", "/dev/null", "-o", "x.csv"], 0, left={"x.csv"}),
    row("not UTF-8", ["decode", "{tmp}/{bad}.bin"], 0),
    row("an index as the capture, to decode", ["decode", "{cap}.rx"], 2,
        "creader: {cap}.rx: a receive-time index, not a capture: ..."),
    row("an index as the capture, to export", ["export", "{cap}.rx", "-o", "x.csv"], 2,
        "creader: {cap}.rx: a receive-time index, not a capture: ..."),
]


@pytest.mark.parametrize("args, status, line, left", CAPTURES)
def test_captures(spot, args, status, line, left):
    check(spot, args, status, line, left)


def test_a_capture_from_standard_input(spot):
    with open(spot.tmp / "cap.bin", "rb") as capture:
        check(spot, ["export", "-", "-o", "x.csv"], 0, None, {"x.csv"}, stdin=capture)


OUTPUTS = [
    row("record into a missing directory", ["record", "{cap}", "{tmp}/no/x.bin"], 2,
        "creader: {tmp}/no/x.bin: no such file or directory"),
    row("record into a read-only directory", ["record", "{cap}", "{ro}/x.bin"], 2, "creader: {ro}/x.bin: permission denied"),
    # A capture of its own: the shipped sample would be exported with its map, into a directory.
    row("export into a read-only directory", ["export", "{cap}", "-o", "{ro}/x.csv"], 2,
        "creader: {ro}/x.csv: permission denied"),
    row("plot into a read-only directory", ["plot", "-o", "{ro}/x.png"], 2, "creader: {ro}/x.png: permission denied"),
    row("record over an existing file", ["record", "{cap}", "taken.bin"], 2,
        "creader: taken.bin: already exists (--force overwrites it)"),
    row("export over an existing file", ["export", "-o", "taken.csv"], 2,
        "creader: taken.csv: already exists (--force overwrites it)"),
    row("export to a full disk (/dev/full)", ["export", "{cap}", "-o", "full.csv", "--force"], 2,
        "creader: full.csv: no space left on device"),
    row("plot to a full disk (/dev/full)", ["plot", "-o", "full.png"], 2, "creader: full.png: no space left on device"),
    row("export to a directory", ["export", "{cap}", "-o", "dir.csv", "--force"], 2, "creader: dir.csv: is a directory"),
    row("export of the sample, with its map, over a directory of another's", ["export", "-o", "dir.csv", "--force"], 2,
        "creader: dir.csv: not an export directory creader wrote: kept (remove it, or choose another OUT)"),
    row("export to an empty path", ["export", "-o", ""], 2, "creader: no output given (the path is empty)"),
    row("record to an empty path", ["record", "{cap}", ""], 2, "creader: no file given (the path is empty)"),
    row("export to -", ["export", "-o", "-"], 2,
        "creader: -: no extension is not a format export writes (.parquet, .csv, .mcap)"),
    row("plot to -", ["plot", "-o", "-"], 2, "creader: -: no extension to say the picture's format ..."),
    row("plot to a name without an extension", ["plot", "-o", "picture"], 2,
        "creader: picture: no extension to say the picture's format ..."),
    row("record to /dev/null, which exists", ["record", "{cap}", "/dev/null"], 2,
        "creader: /dev/null: already exists (--force overwrites it)"),
    row("record to /dev/null, forced", ["record", "{cap}", "/dev/null", "--force"], 0),
    row("plot to a FIFO", ["plot", "-o", "fifo.png"], 2, "creader: fifo.png: ..."),
    row("export to a name that is not UTF-8", ["export", "-o", "{bad}.csv"], 0, left={NOT_UTF8 + ".csv"}),
]


@pytest.mark.parametrize("args, status, line, left", OUTPUTS)
def test_outputs(spot, args, status, line, left):
    check(spot, args, status, line, left)


SAMPLE_MAP = str(resources.files("creader").joinpath("data", "sample_capture.toml"))
SHIPPED_MAP = str(resources.files("creader").joinpath("data", "schemas", "telemetry.toml"))

# plot --field: every name checked before the capture is read (the sample's
# own map when no --schema is given), what the data lacks told in one line.
FIELD_PLOTS = [
    row("field: a stream the map lacks", ["plot", "-o", "x.png", "--field", "gsp.speed_mps"], 2,
        f"creader: --field gsp.speed_mps: no stream 'gsp' in {SAMPLE_MAP} (it has imu (1), gps (2), motor (7))"),
    row("field: a field the stream lacks", ["plot", "-o", "x.png", "--field", "imu.acel"], 2,
        "creader: --field imu.acel: imu has no field 'acel' (it has accel.x, accel.y, accel.z, gyro.x, gyro.y, gyro.z, "
        "temperature_c, saturated)"),
    row("field: an enum", ["plot", "-o", "x.png", "--field", "gps.fix"], 2,
        "creader: --field gps.fix: text (an enum or a string), not a number (the numeric fields of gps: latitude_deg, "
        "longitude_deg, altitude_m, speed_mps, heading_deg, satellites)"),
    row("field: a repeated field", ["plot", "{cap}", "-o", "x.png", "--schema", SHIPPED_MAP, "--field",
                                    "battery.cell_voltage_v"], 2,
        "creader: --field battery.cell_voltage_v: a list of float, not a number (the numeric fields of battery: "
        "voltage_v, current_a, charge_percent)"),
    row("field: a stream alone", ["plot", "-o", "x.png", "--field", "imu"], 2,
        f"creader: --field imu: expected STREAM.FIELD (the streams of {SAMPLE_MAP}: imu (1), gps (2), motor (7))"),
    row("field: empty", ["plot", "-o", "x.png", "--field", ""], 2, "creader: --field : expected STREAM.FIELD ..."),
    row("field: too many", ["plot", "-o", "x.png", *["--field", "imu.accel.x"] * 17], 2,
        "creader: --field given 17 times; a picture holds at most 16 panels"),
    row("field: a stream the capture lacks", ["plot", "{cap}", "-o", "x.png", "--schema", SHIPPED_MAP, "--field",
                                              "battery.voltage_v"], 2,
        "creader: {cap}: nothing to plot: no frames of battery (stream 4)"),
    row("field: one stream of two the capture lacks",
        ["plot", "{cap}", "-o", "x.png", "--schema", SHIPPED_MAP, "--field", "battery.voltage_v", "--field", "1.accel"],
        0, "creader: {cap}: no frames of battery (stream 4)", left={"x.png"}),
    row("field: payloads of another layout", ["plot", "-o", "x.png", "--schema", "1=struct:<I:n", "--field", "1.n"], 2,
        "creader: sample_capture.bin: nothing to plot: 23 payloads of stream/1 (stream 1) did not decode: "
        "payload of 39 bytes, the layout takes 4"),
    row("field: /dev/null", ["plot", "/dev/null", "-o", "x.png", "--schema", SHIPPED_MAP, "--field", "imu.accel"], 2,
        "creader: /dev/null: nothing to plot: no frames of imu (stream 1)"),
    row("field: a directory as the capture", ["plot", "{tmp}", "-o", "x.png", "--schema", SHIPPED_MAP, "--field",
                                              "imu.accel"], 2, "creader: {tmp}: is a directory"),
    row("field: no map for another capture", ["plot", "{cap}", "-o", "x.png", "--field", "imu.accel"], 2,
        "creader: --field needs --schema MAP: which stream carries which message"),
    row("schema: no field", ["plot", "-o", "x.png", "--schema", SHIPPED_MAP], 2,
        "creader: --schema goes with --field STREAM.FIELD: the fields to draw (e.g. --field imu.accel)"),
    row("schema: empty", ["plot", "-o", "x.png", "--schema", "", "--field", "imu.accel"], 2,
        "creader: --schema: no map given (the path is empty)"),
    row("schema: missing", ["plot", "-o", "x.png", "--schema", "nope.toml", "--field", "imu.accel"], 2,
        "creader: nope.toml: No such file or directory"),
    row("schema: a directory", ["plot", "-o", "x.png", "--schema", "{tmp}", "--field", "imu.accel"], 2,
        "creader: {tmp}: not a regular file"),
    row("schema: a FIFO nobody writes", ["plot", "-o", "x.png", "--schema", "fifo", "--field", "imu.accel"], 2,
        "creader: fifo: not a regular file"),
    row("schema: /dev/null", ["plot", "-o", "x.png", "--schema", "/dev/null", "--field", "imu.accel"], 2,
        "creader: /dev/null: not a regular file"),
    row("schema: not TOML", ["plot", "-o", "x.png", "--schema", "cap.bin", "--field", "imu.accel"], 2,
        "creader: cap.bin: not TOML: ..."),
    row("field: into a full disk", ["plot", "-o", "full.png", "--field", "imu.accel"], 2,
        "creader: full.png: no space left on device"),
]


@pytest.mark.parametrize("args, status, line, left", FIELD_PLOTS)
def test_field_plots(spot, args, status, line, left):
    check(spot, args, status, line, left)


MAP = str(resources.files("creader").joinpath("data", "schemas", "telemetry.toml"))
DESCRIPTORS = str(resources.files("creader").joinpath("data", "schemas", "telemetry.binpb"))

# export --schema MAP: what is wrong in the map is the user's (one line, exit 2,
# nothing written); what is wrong in the data is counted in the summary.
SCHEMAS = [
    row("schema: a missing map", ["export", "-o", "x.parquet", "--schema", "{tmp}/none.toml"], 2,
        "creader: {tmp}/none.toml: ..."),
    row("schema: an empty path", ["export", "-o", "x.parquet", "--schema", ""], 2,
        "creader: --schema: no map given (the path is empty)"),
    row("schema: a directory", ["export", "-o", "x.parquet", "--schema", "{tmp}"], 2, "creader: {tmp}: not a regular file"),
    row("schema: a FIFO, never read", ["export", "-o", "x.csv", "--schema", "fifo"], 2, "creader: fifo: not a regular file"),
    row("schema: a capture, not TOML", ["export", "-o", "x.mcap", "--schema", "{cap}"], 2, "creader: {cap}: not TOML: ..."),
    row("schema: an unknown message", ["export", "-o", "x.parquet", "--schema", f"1={DESCRIPTORS}:no.Such"], 2,
        f"creader: 1={DESCRIPTORS}:no.Such: no message 'no.Such' in ..."),
    row("schema: /dev/null as a descriptor set", ["export", "-o", "x.parquet", "--schema", "1=/dev/null:a.B"], 2,
        "creader: 1=/dev/null:a.B: descriptor set /dev/null: not a regular file"),
    row("schema: a stream id out of range", ["export", "-o", "x.csv", "--schema", f"{HUGE}=struct:<I:a"], 2,
        f"creader: {HUGE}=struct:<I:a: streams.{HUGE}: a stream id is an integer from 0 to 4294967295"),
    row("schema: a layout and its names disagree", ["export", "-o", "x.csv", "--schema", "1=struct:<I:a,b"], 2,
        "creader: 1=struct:<I:a,b: struct format '<I' holds 1 items, fields names 2"),
    row("schema: a decoder module that is not there", ["export", "-o", "x.csv", "--schema", "1=python:no_such_mod:f"], 2,
        "creader: 1=python:no_such_mod:f: importing no_such_mod: ModuleNotFoundError: ..."),
    row("schema: a map of streams the capture lacks (a note)", ["export", "-o", "x.mcap", "--schema", MAP], 0,
        "creader: note: the map names streams the capture lacks: ...", left={"x.mcap"}),
    row("schema: payloads that do not decode are counted", ["export", "-o", "x.parquet", "--schema", "1=struct:<Q:n"], 0,
        left={"x.parquet"}),
    row("schema: over an existing file", ["export", "-o", "taken.csv", "--schema", "1=struct:<Q:n"], 2,
        "creader: taken.csv: already exists (--force overwrites it)"),
    row("schema: forced over a directory that is no export", ["export", "-o", "dir.csv", "--schema", "1=struct:<Q:n", "--force"], 2,
        "creader: dir.csv: not an export directory creader wrote: kept (remove it, or choose another OUT)"),
    row("schema: forced over a link to /dev/full", ["export", "-o", "full.csv", "--schema", "1=struct:<Q:n", "--force"], 2,
        "creader: full.csv: not an export directory creader wrote: kept (remove it, or choose another OUT)"),
    row("schema: into a read-only directory", ["export", "-o", "{ro}/x.parquet", "--schema", "1=struct:<Q:n"], 2,
        "creader: {ro}/x.parquet: ..."),  # permission denied; EPERM in sysfs, where root is refused
    row("schema: an unknown extension", ["export", "-o", "x.json", "--schema", "1=struct:<Q:n"], 2,
        "creader: x.json: '.json' is not a format export writes (.parquet, .csv, .mcap)"),
]


@pytest.mark.parametrize("args, status, line, left", SCHEMAS)
def test_schemas(spot, args, status, line, left):
    check(spot, args, status, line, left)


# The printing commands that test_cli_edges leaves out, with the files each leaves.
PRINTING = {
    "record": (["record", "{cap}", "rec.bin"], {"rec.bin", "rec.bin.rx"}),
    "play": (["play", "{cap}"], set()),  # ends at its first line, the path of its virtual device
    "export": (["export", "-o", "x.csv"], {"x.csv"}),
    "plot": (["plot", "-o", "x.png"], {"x.png"}),
    "plot --field": (["plot", "-o", "x.png", "--field", "imu.accel"], {"x.png"}),
    "decode --schema --json --time iso": (["decode", "--schema", "1=struct:<8s:head", "--json", "--time", "iso"], set()),
}


@pytest.mark.parametrize("args, left", PRINTING.values(), ids=PRINTING.keys())
@pytest.mark.parametrize(
    "stdout, status, line",
    [("closed pipe", 0, None), ("/dev/full", 2, "creader: standard output: no space left on device")],
    ids=["a reader that went away", "a full disk"],
)
def test_standard_output_that_takes_nothing(spot, args, left, stdout, status, line):
    temporary = spot.tmp / "tmpdir"
    temporary.mkdir()
    before = spot.files()
    if stdout == "closed pipe":
        read_end, target = os.pipe()
        os.close(read_end)  # as `| head -1` does once it has its line
    else:
        target = os.open("/dev/full", os.O_WRONLY)
    try:
        result = creader(
            *[spot.fill(arg) for arg in args],
            stdout=target, cwd=spot.tmp, env=os.environ | {"TMPDIR": str(temporary)}, text=False,
        )
    finally:
        os.close(target)
    assert result.returncode == status, result.stderr
    assert_line(result.stderr, line)
    assert os.listdir(temporary) == []
    assert set(spot.files()) - set(before) == left


def lines(count):
    """Ready once the command has printed `count` lines: what it is doing,
    then, for some, the first of what it does."""

    def printed(proc) -> bool:
        fd = proc.stdout.fileno()  # read unbuffered: nothing is kept from communicate()
        seen = b""
        deadline = time.monotonic() + PATIENCE
        while seen.count(b"\n") < count:
            ready, _, _ = select.select([fd], [], [], max(0, deadline - time.monotonic()))
            if not ready or not (piece := os.read(fd, 1)):
                return False
            seen += piece
        return True

    return printed


first_line = lines(1)


def waiting_for_a_writer(proc) -> bool:
    """Ready once the command waits in open() for the FIFO's other end."""
    wchan = pathlib.Path(f"/proc/{proc.pid}/wchan")
    if not wchan.exists():
        pytest.skip("this kernel does not say what a process waits for")
    return wait_until(lambda: wchan.read_text() == "wait_for_partner")


def drained(proc, pipe) -> bool:
    """Ready once the command has read everything given so far (FIONREAD on
    our copy of its standard input)."""
    def left():
        return struct.unpack("i", fcntl.ioctl(pipe, termios.FIONREAD, b"\0" * 4))[0]

    return wait_until(lambda: left() == 0)


SUMMARY_OF_A_LINK = "  stream    frames       bytes  frames/s  missing"


def signal_row(name, args, signum, status, ready=first_line, summary=None, line=None, left=(), marks=()):
    """`args`, sent `signum` once `ready`: `status`, `summary` in what it
    printed, `line` the one line on standard error, `left` the files left;
    nothing left in the temporary directory, ever."""
    return pytest.param(args, signum, status, ready, summary, line, frozenset(left), id=name, marks=marks)


SIGNALS = [
    signal_row("demo, Ctrl-C", ["demo", "--seconds", "600"], signal.SIGINT, 130, ready=lines(2), summary=SUMMARY_OF_A_LINK),
    signal_row("demo, SIGTERM", ["demo", "--seconds", "600"], signal.SIGTERM, 143),
    signal_row("monitor, Ctrl-C", ["monitor", "{dev}"], signal.SIGINT, 130, ready=lines(2), summary=SUMMARY_OF_A_LINK,
               line="creader: {dev}: no frames received"),
    signal_row("monitor, SIGHUP", ["monitor", "{dev}"], signal.SIGHUP, 129, ready=lines(2), summary=SUMMARY_OF_A_LINK,
               line="creader: {dev}: no frames received"),
    # A signal is how a recording is meant to end: everything written, the summary, status 0.
    signal_row("record, Ctrl-C", ["record", "{dev}", "rec.bin"], signal.SIGINT, 0, summary="recorded ",
               left={"rec.bin", "rec.bin.rx"}),
    signal_row("record, SIGTERM", ["record", "{dev}", "rec.bin"], signal.SIGTERM, 0, summary="recorded ",
               left={"rec.bin", "rec.bin.rx"}),
    signal_row("play, nobody opened it, SIGTERM", ["play", "{cap}"], signal.SIGTERM, 143),
    signal_row("play, nobody opened it, SIGHUP", ["play", "{cap}"], signal.SIGHUP, 129),
    signal_row("decode of a live pipe, SIGTERM", ["decode", "-"], signal.SIGTERM, 143, ready=lines(2),
               summary="frames 39  bytes 2289"),
    signal_row("decode of a FIFO nobody writes, Ctrl-C", ["decode", "fifo"], signal.SIGINT, 130,
               ready=waiting_for_a_writer),
    signal_row("decode --schema of a live pipe, Ctrl-C", ["decode", "-", "--schema", "1=struct:<8s:head"], signal.SIGINT,
               130, ready=lines(2), summary="frames 39  bytes 2289"),
    signal_row("export of a live pipe, SIGTERM", ["export", "-", "-o", "x.mcap"], signal.SIGTERM, 143, ready=drained,
               line="creader: export interrupted by SIGTERM: x.mcap not written"),
    signal_row("export of a live pipe, Ctrl-C", ["export", "-", "-o", "x.csv"], signal.SIGINT, 130, ready=drained,
               line="creader: export interrupted by SIGINT: x.csv not written"),
    signal_row("export --schema of a live pipe to a directory, SIGTERM", ["export", "-", "-o", "x.parquet", "--schema", "1=struct:<Q:n"],
               signal.SIGTERM, 143, ready=drained, line="creader: export interrupted by SIGTERM: x.parquet not written"),
    signal_row("plot of a live pipe, SIGHUP", ["plot", "-", "-o", "x.png"], signal.SIGHUP, 129, ready=drained),
    signal_row("plot --field of a live pipe, SIGTERM", ["plot", "-", "-o", "x.png", "--field", "1.accel",
               "--schema", SHIPPED_MAP], signal.SIGTERM, 143, ready=drained),
]


@pytest.mark.parametrize("args, signum, status, ready, summary, line, left", SIGNALS)
def test_signals(spot, args, signum, status, ready, summary, line, left):
    temporary = spot.tmp / "tmpdir"
    temporary.mkdir()
    before = spot.files()
    read_end, write_end = os.pipe()
    proc = start(
        *[spot.fill(arg) for arg in args],
        stdin=read_end, cwd=spot.tmp, env=os.environ | {"TMPDIR": str(temporary)}, text=False,
    )
    try:
        os.write(write_end, SAMPLE)  # a live pipe: the capture so far, and more to come
        if not (ready(proc, read_end) if ready is drained else ready(proc)):
            proc.kill()
            pytest.fail(f"never ready: {proc.communicate()}")
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=COMMAND_PATIENCE)
    finally:
        proc.kill()
        proc.communicate()  # closes our ends of its pipes, even after a failure
        os.close(read_end)
        os.close(write_end)
    assert proc.returncode == status, err
    assert_line(err, None if line is None else spot.fill(line))
    if summary is not None:
        assert summary in os.fsdecode(out), out
    assert os.listdir(temporary) == []
    assert set(spot.files()) - set(before) == left


def test_a_signal_ignored_from_the_start_stays_ignored(spot):
    """As under nohup: SIGHUP goes by, and the Ctrl-C after it ends monitor."""
    proc = start(
        "monitor", spot.device.path, text=False, preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN)
    )
    try:
        if not lines(2)(proc):
            proc.kill()
            pytest.fail(f"never ready: {proc.communicate()}")
        proc.send_signal(signal.SIGHUP)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=COMMAND_PATIENCE)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 130, err
    assert SUMMARY_OF_A_LINK in os.fsdecode(out)
