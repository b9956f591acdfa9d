"""Every command at its edges: paths that are no device, a reader that went away,
a full disk, a terminal that cannot show every character. Each ends in one line
on standard error and its exit status, never a traceback."""

import os
import pathlib
import socket
import subprocess
import sys
from importlib import resources

import pytest

from cli import creader
from ptys import PATIENCE, PtyDevice


def make_fifo(tmp):
    os.mkfifo(tmp / "fifo")
    return tmp / "fifo"


def make_socket(tmp):
    path = tmp / "s"
    if len(bytes(path)) > 100:
        pytest.skip("the temporary directory's path is too long for a socket")
    with socket.socket(socket.AF_UNIX) as server:
        server.bind(str(path))  # the socket file outlives the socket
    return path


def make_index(tmp):
    index = tmp / "times"
    index.write_bytes(pathlib.Path(SAMPLE + ".rx").read_bytes())
    return index


def make_undecodable(tmp):
    path = os.fsencode(tmp) + b"/\xff.bin"
    open(path, "wb").close()
    return os.fsdecode(path)


# What a careless user may give monitor and demo as DEVICE, and the one line
# they get for it.
BAD_DEVICES = {
    "empty": (lambda tmp: "", "no device given (the path is empty)"),
    "missing": (lambda tmp: tmp / "ttyACM9", "{}: no such file or directory"),
    "directory": (lambda tmp: tmp, "{}: is a directory"),
    "path through a file": (lambda tmp: tmp / "file.bin" / "tty", "{}: not a directory"),
    "fifo": (make_fifo, "{}: is a FIFO, not a serial device"),
    "socket": (make_socket, "{}: is a socket, not a serial device"),
    "/dev/null": (lambda tmp: "/dev/null", "{}: is a mem device, not a serial device"),
    "not UTF-8": (make_undecodable, "{}: not a UTF-8 path, which the Reader does not take"),
    # Known by its first bytes, whatever its name: a Reader would replay it as a capture.
    "a receive-time index": (make_index, "{}: a receive-time index, not a capture"),
}


SAMPLE = str(resources.files("creader").joinpath("data", "sample_capture.bin"))

# Every command that reads or writes a device, given DEVICE (and, to record, a
# file in TMP that must not be made).
DEVICE_COMMANDS = {
    "monitor": lambda device, tmp: ["monitor", device, "--seconds", "1"],
    "demo": lambda device, tmp: ["demo", device, "--seconds", "1"],
    "record": lambda device, tmp: ["record", device, str(tmp / "never.bin"), "--seconds", "1"],
    "play": lambda device, tmp: ["play", SAMPLE, device],
}


@pytest.mark.parametrize("command", DEVICE_COMMANDS.values(), ids=DEVICE_COMMANDS.keys())
@pytest.mark.parametrize("make_path, message", BAD_DEVICES.values(), ids=BAD_DEVICES.keys())
def test_a_path_that_is_no_device_fails_in_one_line(tmp_path, command, make_path, message):
    (tmp_path / "file.bin").write_bytes(b"")
    path = str(make_path(tmp_path))
    result = creader(*command(path, tmp_path), text=False)
    assert (result.returncode, result.stdout) == (2, b"")
    assert result.stderr == os.fsencode(f"creader: {message.format(path)}\n")
    assert not (tmp_path / "never.bin").exists()


@pytest.fixture
def silent_device():
    dev = PtyDevice()
    yield dev.path
    dev.close()


# Commands that print something, with what else they may say on standard error
# on the way (the sample capture has one corrupt frame).
PRINTING_COMMANDS = {
    "--version": lambda device: ["--version"],
    "--help": lambda device: ["--help"],
    "list": lambda device: ["list"],
    "list --json": lambda device: ["list", "--json"],
    "decode": lambda device: ["decode"],
    "decode --json": lambda device: ["decode", "--json"],
    "decode --gaps": lambda device: ["decode", "--gaps"],
    "demo": lambda device: ["demo", "--seconds", "2"],
    "monitor": lambda device: ["monitor", device, "--seconds", "2"],
}


def only_diagnostics(stderr: bytes) -> bool:
    return all(line.startswith(b"kelpo-schema: ") for line in stderr.splitlines())


@pytest.mark.parametrize("args", PRINTING_COMMANDS.values(), ids=PRINTING_COMMANDS.keys())
def test_a_reader_that_went_away_ends_the_command_quietly(silent_device, args):
    read_end, write_end = os.pipe()
    os.close(read_end)  # as `| head -1` does once it has its line
    try:
        result = creader(*args(silent_device), stdout=write_end, text=False)
    finally:
        os.close(write_end)
    assert result.returncode == 0, result.stderr
    assert only_diagnostics(result.stderr), result.stderr


@pytest.mark.parametrize("args", PRINTING_COMMANDS.values(), ids=PRINTING_COMMANDS.keys())
def test_a_full_disk_ends_in_one_line(silent_device, args):
    with open("/dev/full", "wb") as full:
        result = creader(*args(silent_device), stdout=full, text=False)
    assert result.returncode == 2
    *before, last = result.stderr.splitlines()
    assert last == b"creader: standard output: no space left on device"
    assert only_diagnostics(b"\n".join(before)), result.stderr


def test_a_closed_standard_output_is_one_line():
    result = subprocess.run(
        ["sh", "-c", 'exec "$0" -m creader list >&-', sys.executable], capture_output=True, timeout=PATIENCE
    )
    assert (result.returncode, result.stderr) == (2, b"creader: standard output: bad file descriptor\n")


def test_a_closed_standard_input_is_one_line():
    result = subprocess.run(
        ["sh", "-c", 'exec "$0" -m creader decode - <&-', sys.executable], capture_output=True, timeout=PATIENCE
    )
    assert (result.returncode, result.stderr) == (2, b"creader: -: bad file descriptor\n")


# Terminals that cannot show "…": the payload preview falls back to "...".
NARROW_TERMINALS = {
    "PYTHONIOENCODING=ascii": {"PYTHONIOENCODING": "ascii"},
    "PYTHONIOENCODING=latin-1": {"PYTHONIOENCODING": "latin-1"},
    "C locale, no UTF-8 mode": {"LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"},
}


@pytest.mark.parametrize("env", NARROW_TERMINALS.values(), ids=NARROW_TERMINALS.keys())
def test_decode_degrades_on_a_terminal_without_the_ellipsis(env):
    environment = {k: v for k, v in os.environ.items() if k not in ("PYTHONIOENCODING", "LC_ALL", "LANG")}
    result = creader("decode", SAMPLE, env=environment | env, text=False)  # by its path: payload previews, not fields
    assert result.returncode == 0, result.stderr
    assert result.stderr == b"kelpo-schema: frame decode dropped: crc_mismatch\n"
    rows = result.stdout.splitlines()[1:-2]
    long_rows = [row for row in rows if int(row.split()[3]) > 12]
    assert long_rows and all(row.endswith(b" ...") for row in long_rows)
    assert all(row.isascii() for row in rows)
