"""Exports of a capture, read back with each format's own reader: a capture
recorded over a pty with host times, as MCAP, Parquet and CSV."""

import csv
import io
import json
import os
import signal
import stat
import subprocess
import sys
import time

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
    return pq.read_table(path).to_pylist()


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


def test_the_sample_exports_by_default(tmp_path):
    result = creader("export", "-o", str(tmp_path / "s.csv"))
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


@pytest.mark.parametrize("extension, library", [(".parquet", "pyarrow"), (".mcap", "mcap")])
def test_without_the_export_extra_the_message_names_it(tmp_path, extension, library):
    out = tmp_path / f"never{extension}"
    hide = (
        f"import sys; sys.modules[{library!r}] = None; from creader.__main__ import main; "
        f"sys.exit(main(['export', '-o', {str(out)!r}]))"
    )
    result = subprocess.run([sys.executable, "-c", hide], capture_output=True, text=True, timeout=PATIENCE)
    assert result.returncode == 2
    assert result.stderr == f"creader: export to {extension} needs {library}: pip install 'kelpo-creader[export]'\n"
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
    result = creader("export", "-o", str(link), "--force")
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
