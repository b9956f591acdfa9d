"""`creader play`: a capture played as a device, at its recorded pace."""

import io
import itertools
import os
import re
import select
import signal
import threading
import time
import tty
from importlib import resources

import pytest

import _creader
from creader import capture, pacing, rx_index
from creader.commands import play
from cli import creader, start
from ptys import PATIENCE, PtyDevice

SAMPLE = str(resources.files("creader").joinpath("data", "sample_capture.bin"))
PATIENCE_MS = int(PATIENCE * 1000)


def sample_frames():
    with open(SAMPLE, "rb") as f:
        return [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in _creader.Deframer().feed(f.read())]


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
    play = start("play", SAMPLE, "--speed", speed)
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
            play = start("play", "-", dev.path, "--speed", "0", stdin=capture)
            got = dev.read_frames(len(want))
            out, err = play.communicate(timeout=PATIENCE)
    finally:
        dev.close()
    assert play.returncode == 0, err
    assert out.startswith(f"playing - into {dev.path} at speed 0\nplayed {len(want)} frames in ")
    assert [(s, n, ts, p) for s, n, ts, p in got] == want


def write_capture(path, count, payload=b"x", gap_ns=100_000_000):
    path.write_bytes(b"".join(_creader.encode(1, n, n * gap_ns, payload) for n in range(count)))
    return path


# (frames in the capture, payload size, speed, frames the application takes before it closes)
LEAVING = {
    # Ten seconds of frames, ten a second: the application leaves in the middle.
    "paced": (100, 1, "1", 3),
    # Everything queued at once, more than the pty holds: the rest waits unwritten.
    "as fast as taken": (2000, 100, "0", 10),
}


@pytest.mark.parametrize("output_read", [True, False], ids=["", "its output gone after the path (| head -1)"])
@pytest.mark.parametrize("count, size, speed, taken", LEAVING.values(), ids=LEAVING.keys())
def test_the_application_closing_early_ends_the_play_and_counts_the_rest(tmp_path, count, size, speed, taken,
                                                                         output_read):
    capture = write_capture(tmp_path / "long.bin", count, b"x" * size)
    play = start("play", str(capture), "--speed", speed)
    try:
        path = play.stdout.readline().rstrip("\n")
        if not output_read:
            play.stdout.close()
            play.stdout = None
        got = read_played(path, taken)
        out, err = play.communicate(timeout=PATIENCE)
    finally:
        play.kill()
    if not output_read:  # the summary goes to standard error, and the status still tells the loss
        out, err = err, ""
    assert [frame[1] for _, frame in got[:taken]] == list(range(taken))
    assert play.returncode == 1, err
    paced_by = " by their timestamps" if speed != "0" else ""
    match = re.fullmatch(
        rf"played (\d+) frames in [\d.]+ s at speed {speed}{paced_by}; "
        r"the application closed the device before the end: (\d+) frames not played\n",
        out,
    )
    assert match, out
    played, not_played = int(match[1]), int(match[2])
    # Played: written into the device, which the pty between them may still hold.
    assert len(got) <= played < count and played + not_played == count


def read_left(dev, timeout):
    """The frames the far end of `dev` can still read: until `timeout` s
    pass with nothing to read, or the slave side is closed and emptied."""
    frames = []
    while select.select([dev.master], [], [], timeout)[0]:
        try:
            data = os.read(dev.master, 65536)
        except OSError:  # EIO: the Reader closed the port and all it left is read
            break
        frames += dev.decoder.feed(data)
    return frames


def test_a_device_that_pauses_gets_every_frame(tmp_path):
    """The player waits for a device that takes nothing for a while (longer
    than a flush's time-out and a stop's), as long as it does not give up."""
    capture = write_capture(tmp_path / "big.bin", 300, b"p" * 1000)
    dev = PtyDevice()
    dev.release_slave()
    out = io.StringIO()
    got = []
    # The far end takes nothing for 7 s, past a flush(5000) and a stop's idle second.
    peer = threading.Timer(7.0, lambda: got.extend(read_left(dev, PATIENCE)))
    try:
        peer.start()
        status = play.run(str(capture), dev.path, 0.0, out=out, give_up_s=PATIENCE)
        peer.join()
    finally:
        peer.cancel()
        dev.close()
    assert [f[1] for f in got] == list(range(300))
    assert status == 0 and out.getvalue().splitlines()[-1].startswith("played 300 frames in "), out.getvalue()


def test_a_device_that_takes_nothing_is_given_up_with_an_exact_count(tmp_path):
    capture = write_capture(tmp_path / "big.bin", 300, b"p" * 1000)
    dev = PtyDevice()
    dev.release_slave()
    out = io.StringIO()
    try:
        status = play.run(str(capture), dev.path, 0.0, out=out, give_up_s=1.0)
        # Played is what the pty took: all of it is there to read.
        got = read_left(dev, 1.0)
    finally:
        dev.close()
    line = out.getvalue().splitlines()[-1]
    match = re.fullmatch(
        r"played (\d+) frames in [\d.]+ s at speed 0; the device took nothing for 1 s: (\d+) frames not played", line
    )
    assert status == 1 and match, line
    assert int(match[1]) == len(got) < 300 and int(match[1]) + int(match[2]) == 300
    assert [f[1] for f in got] == list(range(len(got)))


# The signal, the exit status and how the summary says it ended.
ENDINGS = {
    "Ctrl-C": (signal.SIGINT, 130, "interrupted"),
    "SIGTERM": (signal.SIGTERM, 143, "ended by SIGTERM"),
    "SIGHUP": (signal.SIGHUP, 129, "ended by SIGHUP"),
}


def read_frames(fd, count):
    """Reads from `fd` until `count` frames have ended; the frames ended."""
    ended = 0
    deadline = time.monotonic() + PATIENCE
    while ended < count:
        assert select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0], "no frames came"
        ended += os.read(fd, 4096).count(0)
    return ended


@pytest.mark.parametrize("signum, status, ending", ENDINGS.values(), ids=ENDINGS.keys())
@pytest.mark.parametrize("opened", [False, True], ids=["nobody opened it", "while playing"])
def test_a_signal_ends_the_play_cleanly_with_a_summary(tmp_path, signum, status, ending, opened):
    # More than the pty holds: while the application reads nothing, most of it waits unwritten.
    capture = write_capture(tmp_path / "long.bin", 2000, b"x" * 100)
    play = start("play", str(capture), "--speed", "0")
    try:
        path = play.stdout.readline().rstrip("\n")
        assert os.path.islink(path)
        if opened:
            # Read a few frames, then nothing: a Reader would go on draining
            # the device into its inbox, and on a slow machine the whole
            # capture could be written before the signal lands.
            fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
            try:
                tty.setraw(fd)
                taken = read_frames(fd, 10)
                play.send_signal(signum)
                out, err = play.communicate(timeout=PATIENCE)
            finally:
                os.close(fd)
        else:
            taken = 0
            play.send_signal(signum)
            out, err = play.communicate(timeout=PATIENCE)
    finally:
        play.kill()
    assert play.returncode == status, err
    match = re.fullmatch(rf"played (\d+) frames in [\d.]+ s at speed 0; {ending}\n", out)
    assert match, out
    assert taken <= int(match[1]) < 2000  # what went into the device, not what was queued for it
    assert err == ""
    assert not os.path.lexists(os.path.dirname(path))  # the virtual device's directory is gone with it


def test_timestamps_years_apart_play_with_the_gaps_shortened(tmp_path):
    capture = tmp_path / "far.bin"
    stamps = [-(1 << 63), 0, 365 * 24 * 3600 * 10**9, (1 << 63) - 1]
    capture.write_bytes(b"".join(_creader.encode(1, n, ts, b"x") for n, ts in enumerate(stamps)))
    play = start("play", str(capture), "--speed", "0.001", "--max-gap", "0.01")
    try:
        path = play.stdout.readline().rstrip("\n")
        got = read_played(path, len(stamps))
        out, err = play.communicate(timeout=PATIENCE)
    finally:
        play.kill()
    assert [frame[2] for _, frame in got] == stamps
    assert (play.returncode, err) == (0, "")
    assert out.endswith("; 3 gaps longer than 0.01 s shortened to it (--max-gap)\n"), out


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
    result = creader("play", *(a.format(**names) for a in args))
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.splitlines()[-1] == message.format(**names)
    assert all(line.startswith("kelpo-schema: ") for line in result.stderr.splitlines()[:-1])


# An option, a value it refuses, and the end of the one line saying why.
REFUSED = [
    *[
        ("--speed", v, "is not a speed (0: as fast as it is read, or a number from 0.001)")
        for v in ["-1", "nan", "inf", "fast", "", "1e-300", "0.0001"]
    ],
    *[
        ("--max-gap", v, "is not a longest gap (seconds, more than 0 and at most 604800)")
        for v in ["0", "-1", "nan", "inf", "1e9", "long"]
    ],
]


@pytest.mark.parametrize("option, value, why", REFUSED)
def test_a_speed_or_gap_that_is_nonsense_is_refused(option, value, why):
    result = creader("play", SAMPLE, option, value)
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.splitlines()[-1].endswith(f"argument {option}: {value} {why}")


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


YEAR_NS = 365 * 24 * 3600 * 10**9
# (times of the items in ns, speed, max_gap_s) -> when each is due, the first
# asked about at 100.0 s, and how many gaps were shortened.
SCHEDULES = {
    "gaps within the bound": (([0, 10**9, 3 * 10**9], 1.0, 10.0), ([100.0, 101.0, 103.0], 0)),
    "a year's gap shortened": (([0, YEAR_NS, YEAR_NS + 10**9], 1.0, 10.0), ([100.0, 110.0, 111.0], 1)),
    "the whole range of stamps": (([-(1 << 63), 0, (1 << 63) - 1], 1.0, 5.0), ([100.0, 105.0, 110.0], 2)),
    "the slowest speed": (([0, 10**6, 10**9], 0.001, 10.0), ([100.0, 101.0, 111.0], 1)),
    "a huge speed": (([0, YEAR_NS], 1e300, 10.0), ([100.0, 100.0], 0)),
    "no pacing": (([0, YEAR_NS], 0.0, 10.0), ([100.0, 100.0], 0)),
    "back in time, then on from the latest": (
        ([0, 20 * 10**9, 0, 21 * 10**9], 1.0, 10.0),
        ([100.0, 110.0, 110.0, 111.0], 1),
    ),
}


@pytest.mark.parametrize("case, want", SCHEDULES.values(), ids=SCHEDULES.keys())
def test_a_schedule_bounds_every_gap(case, want):
    times_ns, speed, max_gap_s = case
    schedule = pacing.Schedule(speed, max_gap_s)
    # Asked about later and later: only the first item's time anchors the schedule.
    due = [schedule.due(t, 100.0 + 1000 * i) for i, t in enumerate(times_ns)]
    assert (due, schedule.shortened) == want


@pytest.mark.parametrize("speed", [-1.0, float("nan"), float("inf"), 1e-300, 0.0009])
def test_pacing_refuses_what_is_no_speed(speed):
    with pytest.raises(ValueError, match="is not a speed"):
        pacing.Schedule(speed)


@pytest.mark.parametrize("max_gap_s", [0.0, -1.0, float("nan"), float("inf"), 1e9])
def test_pacing_refuses_what_is_no_bound_on_a_gap(max_gap_s):
    with pytest.raises(ValueError, match="is not a longest gap"):
        pacing.Schedule(1.0, max_gap_s)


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
