"""The recorder: a faithful copy of a device's byte stream that decode reads back."""

import json
import os
import signal
import subprocess
import sys

import pytest

import reference_wire as ref
from creader import simulated_peer
from ptys import PATIENCE, PtyDevice, wait_until


def decoded(path) -> list:
    result = subprocess.run(
        [sys.executable, "-m", "creader", "decode", str(path), "--json"], capture_output=True, check=True, text=True
    )
    return [json.loads(line) for line in result.stdout.splitlines()]


def test_every_byte_is_kept_and_ctrl_c_ends_with_a_summary(tmp_path):
    frames = [ref.encode_framed(n % 3, n, n * 1000, os.urandom(n * 7)) for n in range(40)]
    corrupt = bytearray(frames[20])
    corrupt[3] ^= 0x55
    frames[20] = bytes(corrupt)
    stream = b"".join(frames) + b"\x05\x01"  # and an unfinished frame at the end
    capture = tmp_path / "link.bin"

    dev = PtyDevice()
    proc = subprocess.Popen(
        [sys.executable, "-m", "creader", "record", dev.path, str(capture)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stdout.readline() == f"recording {dev.path} to {capture} until Ctrl-C\n"
        for k in range(0, len(stream), 1000):  # in pieces, as a link delivers them
            dev.write(stream[k : k + 1000])
        assert wait_until(lambda: capture.stat().st_size == len(stream))
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=PATIENCE)
    finally:
        dev.close()
    assert proc.returncode == 0, err
    assert capture.read_bytes() == stream
    assert f"{len(stream)} bytes  39 frames  1 bad" in out
    assert "the last 2 bytes are an unfinished frame" in out

    records = decoded(capture)
    want = [f for n, f in enumerate(frames) if n != 20]
    assert [(r["stream_id"], r["seq"], r["ts_ns"], r["payload_hex"]) for r in records[:-1]] == [
        (s, n, ts, p.hex()) for s, n, ts, p in ref.StreamDecoder().feed(b"".join(want))
    ]
    assert records[-1]["summary"]["bad_chunks"] == 1


def test_a_simulated_peer_recorded_for_a_while_decodes_without_loss(tmp_path):
    capture = tmp_path / "sim.bin"
    with simulated_peer.SimulatedLink() as link:
        link.start()
        result = subprocess.run(
            [sys.executable, "-m", "creader", "record", link.path, str(capture), "--seconds", "1"],
            capture_output=True,
            text=True,
            timeout=PATIENCE,
        )
    assert result.returncode == 0, result.stderr
    records = decoded(capture)
    assert records[-1]["summary"]["bad_chunks"] == 0
    seqs: dict[int, list[int]] = {}
    for r in records[:-1]:
        seqs.setdefault(r["stream_id"], []).append(r["seq"])
    assert set(seqs) == {s.stream_id for s in simulated_peer.SIMULATED_STREAMS}
    # The recording started mid-stream, so each stream is a run of consecutive numbers.
    assert all(s == list(range(s[0], s[0] + len(s))) for s in seqs.values())


@pytest.mark.parametrize("force", [False, True])
def test_an_existing_file_is_kept_unless_forced(tmp_path, force):
    capture = tmp_path / "kept.bin"
    capture.write_bytes(b"earlier capture")
    dev = PtyDevice()
    try:
        result = subprocess.run(
            [sys.executable, "-m", "creader", "record", dev.path, str(capture), "--seconds", "0.3"]
            + (["--force"] if force else []),
            capture_output=True,
            text=True,
            timeout=PATIENCE,
        )
    finally:
        dev.close()
    if force:
        assert (result.returncode, capture.read_bytes()) == (0, b"")
    else:
        assert result.returncode == 2
        assert result.stderr == f"creader: {capture}: already exists (--force overwrites it)\n"
        assert capture.read_bytes() == b"earlier capture"


def test_a_file_is_copied_to_its_end(tmp_path):
    from importlib import resources

    sample = resources.files("creader").joinpath("data", "sample_capture.bin")
    capture = tmp_path / "copy.bin"
    result = subprocess.run(
        [sys.executable, "-m", "creader", "record", str(sample), str(capture)],
        capture_output=True,
        text=True,
        timeout=PATIENCE,
    )
    assert result.returncode == 0, result.stderr
    assert capture.read_bytes() == sample.read_bytes()
    assert "3088 bytes  39 frames  1 bad" in result.stdout


def test_a_device_in_use_is_refused(tmp_path):
    import fcntl

    dev = PtyDevice()
    try:
        fcntl.flock(dev.slave, fcntl.LOCK_EX | fcntl.LOCK_NB)  # as a running Reader holds it
        result = subprocess.run(
            [sys.executable, "-m", "creader", "record", dev.path, str(tmp_path / "x.bin"), "--seconds", "1"],
            capture_output=True,
            text=True,
            timeout=PATIENCE,
        )
    finally:
        dev.close()
    assert (result.returncode, result.stderr) == (2, f"creader: {dev.path}: in use by another program\n")
    assert not (tmp_path / "x.bin").exists()
