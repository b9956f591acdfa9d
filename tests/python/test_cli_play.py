"""`creader play`: a capture played as a device, at its recorded pace."""

import itertools
import os
import signal
import subprocess
import sys
import time
from importlib import resources

import pytest

import _creader
from creader import capture, pacing, rx_index
from creader.commands import play
from ptys import PATIENCE, PtyDevice

SAMPLE = str(resources.files("creader").joinpath("data", "sample_capture.bin"))
PATIENCE_MS = int(PATIENCE * 1000)


def sample_frames():
    with open(SAMPLE, "rb") as f:
        return [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in _creader.Deframer().feed(f.read())]


def start_play(*args, stdin=None):
    return subprocess.Popen(
        [sys.executable, "-m", "creader", "play", *args],
        stdin=stdin,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def read_played(path, count):
    """An application: opens `path`, takes `count` frames (with when each came), closes it."""
    got = []
    with _creader.Reader(path) as reader:
        deadline = time.monotonic() + PATIENCE
        while len(got) < count and time.monotonic() < deadline:
            for frame in reader.poll_batch(100):
                got.append((time.monotonic(), (frame.stream_id, frame.seq, frame.ts_ns, bytes(frame.payload))))
    return got


@pytest.mark.parametrize("speed", ["0", "1"])
def test_the_sample_played_into_a_reader_arrives_whole_and_paced(speed):
    want = sample_frames()
    play = start_play(SAMPLE, "--speed", speed)
    try:
        path = play.stdout.readline().rstrip("\n")
        got = read_played(path, len(want))
        out, err = play.communicate(timeout=PATIENCE)
    finally:
        play.kill()
    assert [frame for _, frame in got] == want
    assert play.returncode == 0, err
    assert out.startswith(f"played {len(want)} frames in ")
    paced_by = " by their receive times" if speed != "0" else ""  # the sample keeps its receive times
    assert out.endswith(f" at speed {speed}{paced_by}; 1 bad chunk of the capture left out\n")
    span = got[-1][0] - got[0][0]
    recorded = (want[-1][2] - want[0][2]) / 1e9
    if speed == "1":
        assert span > recorded * 0.9  # never faster than recorded (slower on a loaded machine)


def test_a_capture_from_standard_input_into_a_serial_port():
    want = sample_frames()
    dev = PtyDevice()
    try:
        with open(SAMPLE, "rb") as capture:
            play = start_play("-", dev.path, "--speed", "0", stdin=capture)
            got = dev.read_frames(len(want))
            out, err = play.communicate(timeout=PATIENCE)
    finally:
        dev.close()
    assert play.returncode == 0, err
    assert out.startswith(f"playing - into {dev.path} at speed 0\nplayed {len(want)} frames in ")
    assert [(s, n, ts, p) for s, n, ts, p in got] == want


def test_the_application_closing_early_ends_the_play(tmp_path):
    capture = tmp_path / "long.bin"
    # Ten seconds of frames, ten a second.
    capture.write_bytes(b"".join(_creader.encode(1, n, n * 100_000_000, b"x") for n in range(100)))
    play = start_play(str(capture))
    try:
        path = play.stdout.readline().rstrip("\n")
        got = read_played(path, 3)
        start = time.monotonic()
        out, err = play.communicate(timeout=PATIENCE)
    finally:
        play.kill()
    assert [frame[1] for _, frame in got] == [0, 1, 2]
    assert play.returncode == 0, err
    assert out.endswith("; the application closed the device before the end\n"), out
    assert time.monotonic() - start < PATIENCE / 2


def test_ctrl_c_while_nobody_opened_it_ends_with_a_summary():
    play = start_play(SAMPLE)
    try:
        path = play.stdout.readline().rstrip("\n")
        assert os.path.islink(path)
        play.send_signal(signal.SIGINT)
        out, err = play.communicate(timeout=PATIENCE)
    finally:
        play.kill()
    assert play.returncode == 130, err
    assert out.startswith("played 0 frames in 0.000 s at speed 1") and out.endswith("; interrupted\n"), out
    assert not os.path.lexists(path)  # the virtual device is gone with it


def make_dir(tmp):
    return tmp


def make_empty(tmp):
    (tmp / "empty.bin").write_bytes(b"")
    return tmp / "empty.bin"


def make_garbage(tmp):
    (tmp / "garbage.bin").write_bytes(b"\x05junk\x00" * 10)
    return tmp / "garbage.bin"


# Careless input: the arguments (with {tmp}, {capture} and {file} filled in), and
# the one line on standard error.
BAD = {
    "missing capture": (["{tmp}/absent.bin"], "creader: {tmp}/absent.bin: no such file or directory"),
    "capture is a directory": (["{tmp}"], "creader: {tmp}: is a directory"),
    "empty capture": (["{tmp}/empty.bin"], "creader: {tmp}/empty.bin: no frames in it to play"),
    "no frame in the capture": (["{tmp}/garbage.bin"], "creader: {tmp}/garbage.bin: no frames in it to play"),
    "missing device": (["{capture}", "{tmp}/ttyACM9"], "creader: {tmp}/ttyACM9: no such file or directory"),
    "device is a file": (["{capture}", "{file}"], "creader: {file}: is a regular file, not a serial device"),
    "device is /dev/null": (["{capture}", "/dev/null"], "creader: /dev/null: is a mem device, not a serial device"),
}


@pytest.mark.parametrize("args, message", BAD.values(), ids=BAD.keys())
def test_bad_input_fails_in_one_line(tmp_path, args, message):
    make_empty(tmp_path)
    make_garbage(tmp_path)
    names = {"tmp": tmp_path, "capture": SAMPLE, "file": tmp_path / "empty.bin"}
    result = subprocess.run(
        [sys.executable, "-m", "creader", "play", *(a.format(**names) for a in args)],
        capture_output=True,
        text=True,
        timeout=PATIENCE,
    )
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.splitlines()[-1] == message.format(**names)
    assert all(line.startswith("kelpo-schema: ") for line in result.stderr.splitlines()[:-1])


@pytest.mark.parametrize("speed", ["-1", "nan", "inf", "fast", ""])
def test_a_speed_that_is_no_speed_is_refused(speed):
    result = subprocess.run(
        [sys.executable, "-m", "creader", "play", SAMPLE, "--speed", speed],
        capture_output=True,
        text=True,
        timeout=PATIENCE,
    )
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.splitlines()[-1].endswith(f"argument --speed: {speed} is not a speed (a number, 0 or more; 0: as fast as it is read)")


class FakeClock:
    def __init__(self):
        self.now = 100.0
        self.sleeps = []

    def __call__(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(round(seconds, 6))
        self.now += seconds


# (times of the items in ms, speed) -> sleeps in seconds before each item after the first.
PACING = {
    "recorded pace": (([0, 10, 30], 1.0), [0.01, 0.02]),
    "twice as fast": (([0, 10, 30], 2.0), [0.005, 0.01]),
    "as fast as taken": (([0, 10, 30], 0.0), []),
    "a time that goes back follows at once": (([0, 20, 5, 30], 1.0), [0.02, 0.01]),
    "the clock starts at the first item": (([5000, 5010], 1.0), [0.01]),
}


@pytest.mark.parametrize("case, sleeps", PACING.values(), ids=PACING.keys())
def test_pacing_follows_the_recorded_times(case, sleeps):
    times_ms, speed = case
    clock = FakeClock()
    items = list(pacing.paced(((t * 1_000_000, t) for t in times_ms), speed, clock=clock, sleep=clock.sleep))
    assert items == times_ms and clock.sleeps == sleeps


def test_pacing_refuses_what_is_no_speed():
    for speed in (-1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError):
            list(pacing.paced([(0, 1)], speed))


def test_a_capture_with_receive_times_is_paced_by_them_and_one_without_by_timestamps(tmp_path):
    stream = b"".join(_creader.encode(1, seq, 1_000_000_000 * seq, b"x") for seq in range(3))
    plain = tmp_path / "plain.bin"
    plain.write_bytes(stream)
    timed = tmp_path / "timed.bin"
    timed.write_bytes(stream)
    # Received in two reads: the first two frames at 5 ms, the third at 7 ms;
    # the stamps say a second apart.
    one = len(_creader.encode(1, 0, 0, b"x")) + len(_creader.encode(1, 1, 1_000_000_000, b"x"))
    (tmp_path / "timed.bin.rx").write_bytes(
        rx_index.header() + rx_index.RECORD.pack(one, 5_000_000) + rx_index.RECORD.pack(len(stream), 7_000_000)
    )
    for path, want in [(plain, [0, 1_000_000_000, 2_000_000_000]), (timed, [5_000_000, 5_000_000, 7_000_000])]:
        with capture.Capture.open(str(path)) as source:
            frames = source.timed_frames(capture.Summary())
            first = next(frames)
            pairs = list(play.timed_pairs(itertools.chain([first], frames), by_arrival=first.rx_ns is not None))
        assert [t for t, _ in pairs] == want
        assert [f.seq for _, f in pairs] == [0, 1, 2]


def test_frames_past_the_end_of_the_receive_times_follow_at_once():
    frames = [capture.TimedFrame(1, seq, 0, b"", rx) for seq, rx in enumerate([10, 20, None, None])]
    assert [t for t, _ in pacing.receive_times(frames)] == [10, 20, 20, 20]
