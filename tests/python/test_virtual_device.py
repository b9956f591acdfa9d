"""VirtualDevice: a device for tests, played by the test, opened by a Reader
as it would open a board."""

import gc
import os
import pathlib
import select
import subprocess
import sys
import termios
import threading
import time

import pytest

import _creader
import reference_wire as ref
from creader.ptys import open_raw_pty
from creader.testing import VirtualDevice
from ptys import PATIENCE, poll_all, wait_until

PATIENCE_MS = int(PATIENCE * 1000)


def take(device, count, timeout=PATIENCE):
    frames = []
    deadline = time.monotonic() + timeout
    while len(frames) < count and time.monotonic() < deadline:
        frames += device.frames(100)
    return frames


def device_threads():
    """The byte-moving threads of this process (native: named in /proc only)."""
    names = [pathlib.Path(f"/proc/self/task/{t}/comm").read_text().strip() for t in os.listdir("/proc/self/task")]
    return names.count("ks_byte_pump")


def test_frames_flow_both_ways_and_the_device_knows_when_it_is_open(virtual_device):
    device = virtual_device
    assert not device.opened and device.plugged
    assert not device.wait_opened(50)
    device.send(1, 0, 10, b"sent before anyone opened it")  # kept for the opener, as a board's output is
    with _creader.Reader(device.path) as reader:
        assert device.wait_opened(PATIENCE_MS) and device.opened
        device.send(1, 1, 11, b"hello")
        reader.send(7, 5, 1_700_000_000_123_456_789, b"command")
        got = poll_all(reader, 2)
        [command] = take(device, 1)
    assert [(f.seq, f.ts_ns, bytes(f.payload)) for f in got] == [
        (0, 10, b"sent before anyone opened it"),
        (1, 11, b"hello"),
    ]
    assert (command.stream_id, command.seq, command.ts_ns, bytes(command.payload)) == (
        7, 5, 1_700_000_000_123_456_789, b"command",
    )
    assert wait_until(lambda: not device.opened)  # the Reader closed it
    assert device.frames(0) == []
    stats = device.stats()
    assert (stats["plugs"], stats["frames_received"], stats["bad_frames"], stats["discarded_bytes"]) == (1, 1, 0, 0)


def test_raw_bytes_reach_the_application_as_written_and_its_garbage_is_counted(virtual_device):
    device = virtual_device
    frame = ref.encode_framed(3, 9, 99, b"split across writes")
    with _creader.Reader(device.path) as reader:
        device.write(frame[:5])
        device.write(bytearray(frame[5:]))
        device.write(b"\x07corrupt\x00")
        device.write(memoryview(ref.encode_framed(3, 10, 100, b"")))
        got = poll_all(reader, 2)
        assert wait_until(lambda: reader.stats()["bad_cobs"] + reader.stats()["bad_frame"] == 1)
    assert [(f.seq, bytes(f.payload)) for f in got] == [(9, b"split across writes"), (10, b"")]


def test_the_path_is_a_terminal_any_program_can_open(virtual_device):
    fd = os.open(virtual_device.path, os.O_RDWR | os.O_NOCTTY)
    try:
        assert os.isatty(fd)
        termios.tcgetattr(fd)
        assert virtual_device.wait_opened(PATIENCE_MS)
        os.write(fd, b"\x03ab\x00" + ref.encode_framed(2, 1, 0, b"ok"))
        [frame] = take(virtual_device, 1)
        virtual_device.write(b"raw")
        assert os.read(fd, 10) == b"raw"
    finally:
        os.close(fd)
    assert (frame.stream_id, bytes(frame.payload)) == (2, b"ok")
    assert virtual_device.stats()["bad_frames"] == 1


def test_replugs_lose_nothing_sent_while_plugged_in_and_count_what_was_sent_unplugged(virtual_device):
    device = virtual_device
    replugs = 5
    with _creader.Reader(device.path) as reader:
        for n in range(replugs + 1):
            assert reader.wait_connected(PATIENCE_MS) and device.wait_opened(PATIENCE_MS)
            for seq in range(100):
                device.send(1, n * 100 + seq, 0, b"down %d" % seq)
                reader.send(2, n * 100 + seq, 0, b"up %d" % seq, wait_ms=PATIENCE_MS)
            assert reader.flush(PATIENCE_MS)
            got = poll_all(reader, 100)
            assert [f.seq for f in got] == [n * 100 + seq for seq in range(100)]
            assert [f.seq for f in take(device, 100)] == [n * 100 + seq for seq in range(100)]
            if n < replugs:
                device.unplug()
                assert not os.path.lexists(device.path) and not device.plugged
                device.send(1, 0, 0, b"into the void")  # nobody there: given up
                assert wait_until(lambda: not reader.stats()["connected"])
                device.replug()
        stats = reader.stats()
    assert (stats["link_deaths"], stats["frames_in"], stats["frames_out"]) == (replugs, 600, 600)
    assert (stats["inbox_dropped"], stats["bad_cobs"], stats["bad_frame"]) == (0, 0, 0)
    device_stats = device.stats()
    assert device_stats["plugs"] == replugs + 1
    assert device_stats["discarded_bytes"] == replugs * len(_creader.encode(1, 0, 0, b"into the void"))


def test_a_device_that_stops_reading_backs_the_application_up_until_it_reads_again():
    payload = bytes(1000)
    with VirtualDevice(max_received_bytes=32 * 1024) as device, _creader.Reader(device.path) as reader:
        sent = 0
        with pytest.raises(TimeoutError):
            while sent < 100_000:
                reader.send(1, sent, 0, payload, wait_ms=300)
                sent += 1
        # The device read its fill and stopped; the pty and the Reader's queue hold the rest.
        assert 32 <= sent < 5000
        received = take(device, sent)
        for seq in range(sent, sent + 200):  # room again
            reader.send(1, seq, 0, payload, wait_ms=PATIENCE_MS)
        received += take(device, 200)
        stats = reader.stats()
    assert [f.seq for f in received] == list(range(sent + 200))
    assert stats["out_evicted"] == 0


def test_output_waits_for_room_and_times_out_with_nothing_queued():
    with VirtualDevice(max_queued_bytes=1000) as device:
        chunk = bytes(range(1, 201)) * 5  # 1000 bytes without a zero
        start = time.monotonic()
        with pytest.raises(TimeoutError, match="nothing was queued"):
            for _ in range(1000):  # nobody reads: the pty fills, then the queue
                device.write(chunk, timeout_ms=100)
        assert time.monotonic() - start < PATIENCE
        assert not device.flush(50)
        written = device.stats()["bytes_written"]
        device.unplug()
        assert device.stats()["discarded_bytes"] > 0
        device.replug()
        device.write(bytes(5000), timeout_ms=0)  # larger than the bound, into an empty queue: alone
        assert device.flush(PATIENCE_MS)
        assert device.stats()["bytes_written"] == written + 5000


def test_senders_on_several_threads_keep_their_own_order(virtual_device):
    per_thread = 3000
    with _creader.Reader(virtual_device.path, max_depth=10_000) as reader:
        senders = [
            threading.Thread(
                target=lambda sid: [virtual_device.send(sid, n, 0, b"x" * (n % 50)) for n in range(per_thread)],
                args=(sid,),
            )
            for sid in (1, 2)
        ]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        got = poll_all(reader, 2 * per_thread)
    for sid in (1, 2):
        assert [f.seq for f in got if f.stream_id == sid] == list(range(per_thread))


def test_close_is_final_idempotent_and_leaves_nothing_behind():
    threads = device_threads()
    device = VirtualDevice()
    directory = os.path.dirname(device.path)
    assert wait_until(lambda: device_threads() == threads + 1)
    device.close()
    device.close()
    assert not os.path.exists(directory) and device_threads() == threads
    assert "closed" in repr(device)
    with pytest.raises(ValueError, match="closed"):
        device.send(1, 2, 3, b"")
    with pytest.raises(ValueError, match="closed"):
        device.replug()
    assert device.frames(10_000) == []  # at once
    assert not device.wait_opened()  # at once, not forever
    device.unplug()  # nothing to do

    forgotten = VirtualDevice()
    directory = os.path.dirname(forgotten.path)
    del forgotten
    gc.collect()
    assert not os.path.exists(directory) and device_threads() == threads


def test_waits_on_a_stopped_pump_end_at_once_with_their_answer():
    # An unplug stops the pump; each wait on it asked again and again,
    # spinning a core, and without a time-out never returned.
    master, slave, _ = open_raw_pty()
    os.close(slave)
    pump = _creader._BytePump(master, 1000, 1000)
    pump.stop()
    answers = {}
    waiter = threading.Thread(
        target=lambda: answers.update(peer=pump.wait_peer(None), input=pump.wait_input(None)), daemon=True
    )
    waiter.start()
    waiter.join(PATIENCE)
    assert answers == {"peer": False, "input": False}


# Each call with every argument right but one.
CALLS = {
    "VirtualDevice": lambda device, **kwargs: VirtualDevice(**kwargs),
    "send": lambda device, **kwargs: device.send(**{"stream_id": 1, "seq": 2, "ts_ns": 3, "payload": b"p", **kwargs}),
    "write": lambda device, **kwargs: device.write(**{"data": b"x", **kwargs}),
    "frames": lambda device, **kwargs: device.frames(**kwargs),
    "wait_opened": lambda device, **kwargs: device.wait_opened(**kwargs),
    "flush": lambda device, **kwargs: device.flush(**kwargs),
}
NOT_INTS = [None, "5", 1.5]
BAD_ARGUMENTS = (
    [("write", "data", value, TypeError) for value in [5, "text", None, 1.5]]
    + [("send", "payload", value, TypeError) for value in [5, None, 1.5]]
    + [("send", name, value, TypeError) for name in ("stream_id", "seq", "ts_ns") for value in NOT_INTS]
    + [("send", "stream_id", -1, TypeError), ("send", "seq", 2**32, TypeError), ("send", "ts_ns", 2**63, TypeError)]
    + [(call, "timeout_ms", value, TypeError) for call in ("send", "write", "frames", "wait_opened", "flush")
       for value in ["5", 1.5, 2**31]]
    + [("frames", "max_frames", value, TypeError) for value in NOT_INTS] + [("frames", "max_frames", -1, ValueError)]
    + [("VirtualDevice", name, value, TypeError) for name in ("max_queued_bytes", "max_received_bytes") for value in NOT_INTS]
    + [("VirtualDevice", "max_queued_bytes", 0, ValueError), ("VirtualDevice", "max_received_bytes", -1, ValueError)]
)


@pytest.mark.parametrize("call, name, value, error", BAD_ARGUMENTS)
def test_a_careless_argument_is_refused_by_name_and_nothing_is_sent(virtual_device, call, name, value, error):
    with pytest.raises(error) as refused:
        CALLS[call](virtual_device, **{name: value})
    message = str(refused.value)
    assert message.startswith(f"{call}(): {name} takes ") and message.endswith(f", got {type(value).__name__} {value!r}")
    assert virtual_device.flush(0) and virtual_device.stats()["bytes_written"] == 0  # write(5) sent five zeros


def test_what_the_device_holds_unread_stays_within_its_bound_across_replugs():
    # Each plug's pump was bounded on its own, and what an unplug left unread
    # was kept besides: the bound grew with every replug.
    bound = 32 * 1024
    frame = _creader.encode(1, 0, 0, bytes(range(1, 201)) * 5)
    with VirtualDevice(max_received_bytes=bound) as device:
        for _ in range(4):
            fill(device.path, frame)
            device.unplug()
            device.replug()
        received = device.stats()["bytes_received"]
        assert 0 < received <= bound
        assert device.frames(0)
        # Taken, what was held makes room again: the device reads on.
        fd = os.open(device.path, os.O_WRONLY | os.O_NOCTTY)
        try:
            os.write(fd, _creader.encode(2, 0, 0, b"after"))
            assert [bytes(f.payload) for f in take(device, 1)] == [b"after"]
        finally:
            os.close(fd)


def fill(path, frame, idle_ms=300):
    """Writes `frame` to the device at `path` again and again until nothing more
    goes in for `idle_ms` (the device has stopped reading and the pty is full)."""
    fd = os.open(path, os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        while True:
            try:
                os.write(fd, frame)
            except BlockingIOError:
                if not select.select([], [fd], [], idle_ms / 1000)[1]:
                    return
    finally:
        os.close(fd)


def test_where_the_native_module_cannot_load_only_the_fixtures_users_fail(tmp_path):
    # pytest loads the plugin in every run; it imported the native module,
    # and every run in such an environment failed before collecting a test.
    unloadable = tmp_path / "unloadable"
    unloadable.mkdir()
    (unloadable / "_creader.py").write_text('raise ImportError("_creader: built for another interpreter")\n')
    tests = tmp_path / "suite"
    tests.mkdir()
    (tests / "test_suite.py").write_text(
        "def test_unrelated():\n    assert 1 + 1 == 2\n\n\n"
        "def test_uses_the_device(virtual_device):\n    pass\n"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(unloadable), os.environ.get("PYTHONPATH", "")])}
    env.pop("PYTEST_DISABLE_PLUGIN_AUTOLOAD", None)
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_suite.py"],
        cwd=tests, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert "1 passed, 1 error" in proc.stdout
    assert (
        "the fixture virtual_device needs creader's native module _creader, which cannot be loaded: "
        "_creader: built for another interpreter"
    ) in proc.stdout
    assert "Traceback" not in proc.stdout + proc.stderr
