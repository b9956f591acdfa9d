"""A forked child refuses the Readers it inherited, exits cleanly, and the
parent's Reader keeps running."""

import os
import select
import subprocess
import sys
import textwrap
import threading
import time

import _creader
from ptys import PATIENCE

CHILD_PATIENCE = 10.0  # seconds; a child that takes this long has hung


def wait_for_child(pid: int) -> int | None:
    """The child's exit code, or None (after killing it) if it hung."""
    deadline = time.monotonic() + CHILD_PATIENCE
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return None


# What a child tries with the inherited Reader, and how each must end.
CHILD_CALLS = [
    lambda r: r.poll_batch(0),
    lambda r: r.poll_batch(1000),
    lambda r: next(r.frames()),
    lambda r: r.send(1, 1, 1, b"from the child"),
    lambda r: r.start(),
    lambda r: r.fileno(),
    lambda r: r.dropped(),
    lambda r: r.__enter__(),
]


def child_checks(reader) -> int:
    """Runs in the child; returns its exit code (0: every check held)."""
    for call in CHILD_CALLS:
        try:
            call(reader)
            return 2
        except RuntimeError as refused:
            if "inherited from the parent process" not in str(refused):
                return 3
    reader.stop()  # quietly nothing: the parent's Reader is not the child's to stop
    return 0 if "unusable" in repr(reader) else 4


def test_fifty_forks_with_frames_flowing(device):
    with _creader.Reader(device.path) as reader:
        flowing = threading.Event()
        stop = threading.Event()

        def feed():
            n = 0
            while not stop.is_set():
                device.write(b"".join(_creader.encode(1, n + k, 0, b"p" * 100) for k in range(20)))
                n += 20
                flowing.set()

        def drain():
            while not stop.is_set():
                reader.poll_batch(5)

        threads = [threading.Thread(target=feed), threading.Thread(target=drain)]
        for t in threads:
            t.start()
        assert flowing.wait(PATIENCE)
        try:
            codes = []
            for _ in range(50):
                pid = os.fork()
                if pid == 0:
                    os._exit(child_checks(reader))
                codes.append(wait_for_child(pid))
        finally:
            stop.set()
            for t in threads:
                t.join()
        assert codes == [0] * 50

        # The parent's Reader is untouched by all that: the fed frames still
        # ahead of it, then this one, arrive.
        device.write(_creader.encode(7, 1, 0, b"after the forks"))
        got = []
        deadline = time.monotonic() + PATIENCE
        while not (got and got[-1].stream_id == 7) and time.monotonic() < deadline:
            got += reader.poll_batch(100)
        assert got and bytes(got[-1].payload) == b"after the forks"


def test_a_child_that_exits_normally_tears_nothing_down(device):
    # The child leaves through interpreter shutdown, which deallocates the
    # inherited Reader: that must neither hang nor touch the parent's device.
    script = textwrap.dedent(
        f"""
        import os, sys, _creader
        reader = _creader.Reader({device.path!r})
        reader.start()
        pid = os.fork()
        if pid == 0:
            child = _creader.Reader("/nonexistent/ttyGS9")  # a Reader of its own works
            with child:
                child.poll_batch(10)
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status), flush=True)
        reader.send(3, 3, 3, b"parent still here")
        sys.stdin.readline()  # until the test has read the frame
        print(len(reader.poll_batch(5000)))
        """
    )
    proc = subprocess.Popen(
        # Python's own advice against forking a threaded process is beside the point here.
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert proc.stdout.readline() == "child 0\n"
        assert [(f[0], f[3]) for f in device.read_frames(1)] == [(3, b"parent still here")]
        device.write(_creader.encode(4, 4, 4, b"to the parent"))
        out, err = proc.communicate("go\n", timeout=60)
    finally:
        proc.kill()
        proc.wait()
    # The child's own Reader says what it waits for, and nothing else is said.
    assert (out, err) == ("1\n", "kelpo-schema: waiting for /nonexistent/ttyGS9 to appear\n")


def test_a_forked_child_that_lives_on_does_not_hold_the_device(device):
    """A worker forked without exec keeps running; the device must still be
    free for the next Reader once the parent's Reader lets go of it."""
    first = _creader.Reader(device.path)
    first.start()
    device.release_slave()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(write_end)
        os.read(read_end, 1)  # alive until the parent has opened the device again
        os._exit(0)
    os.close(read_end)
    try:
        first.stop()
        with _creader.Reader(device.path) as second:
            assert second.wait_connected(int(PATIENCE * 1000))
            assert second.stats()["refused_opens"] == 0
    finally:
        os.write(write_end, b"x")
        os.close(write_end)
        assert wait_for_child(pid) == 0


def run_python(args, cwd=None, timeout=120):
    """A Python subprocess of this interpreter; its (exit code, output)."""
    proc = subprocess.run(
        # Python's own advice against forking a threaded process is beside the point here.
        [sys.executable, "-W", "ignore::DeprecationWarning", *args],
        cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        timeout=timeout,
    )
    return proc.returncode, proc.stdout


def test_a_child_leaves_its_parents_virtual_device_alone():
    # The child used to close the device as it exited (the finaliser ran
    # there): the parent's path and directory were gone, its Reader never
    # reconnected and its own close() raised FileNotFoundError.
    script = textwrap.dedent(
        """
        import os, sys, _creader
        from creader.testing import VirtualDevice
        device = VirtualDevice()
        reader = _creader.Reader(device.path)
        reader.start()
        assert reader.wait_connected(20000)
        pid = os.fork()
        if pid == 0:
            try:
                device.send(1, 1, 1, b"from the child")
                sys.exit(3)
            except RuntimeError as refused:
                assert "inherited from the parent process" in str(refused), refused
            device.close()  # quietly nothing: the device is the parent's
            sys.exit(0)  # through interpreter shutdown: finalisers and all
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status))
        print("path", os.path.exists(device.path))
        device.send(1, 2, 2, b"from the parent")
        print([bytes(f.payload) for f in reader.poll_batch(20000)])
        reader.send(2, 3, 3, b"to the device")
        print([bytes(f.payload) for f in device.frames(20000)])
        reader.stop()
        device.close()
        print("closed", os.path.exists(os.path.dirname(device.path)))
        """
    )
    assert run_python(["-c", script]) == (
        0,
        "child 0\npath True\n[b'from the parent']\n[b'to the device']\nclosed False\n",
    )


def test_a_child_forked_in_a_test_leaves_the_fixture_of_its_parent_alone(tmp_path):
    # The child returns from the test, so pytest tears the fixture down in
    # the child as well, and the child's run of pytest ends there.
    (tmp_path / "test_forking.py").write_text(
        textwrap.dedent(
            """
            import os, _creader

            def test_forks(virtual_device):
                with _creader.Reader(virtual_device.path) as reader:
                    assert reader.wait_connected(20000)
                    pid = os.fork()
                    if pid == 0:
                        return
                    _, status = os.waitpid(pid, 0)
                    assert os.waitstatus_to_exitcode(status) == 0
                    assert os.path.exists(virtual_device.path)
                    virtual_device.send(1, 2, 2, b"from the parent")
                    assert [bytes(f.payload) for f in reader.poll_batch(20000)] == [b"from the parent"]
            """
        )
    )
    code, output = run_python(["-m", "pytest", "-q", "-p", "no:cacheprovider", "test_forking.py"], cwd=tmp_path)
    # Both the child's run and the parent's report the test passed; the
    # parent's teardown (the last) raised nothing.
    assert code == 0 and output.count("1 passed") == 2, output


def test_a_child_that_lives_on_does_not_keep_an_unplugged_virtual_device_open(virtual_device):
    # The child held the pty's master side it inherited: unplug() closed the
    # parent's copy, and the application's side never saw the cable go.
    application = os.open(virtual_device.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(write_end)
        os.read(read_end, 1)  # alive until the parent has looked
        os._exit(0)
    os.close(read_end)
    try:
        virtual_device.unplug()
        poller = select.poll()
        poller.register(application, select.POLLIN)
        events = poller.poll(int(PATIENCE * 1000))
        assert events and events[0][1] & (select.POLLHUP | select.POLLERR)
    finally:
        os.write(write_end, b"x")
        os.close(write_end)
        os.close(application)
        assert wait_for_child(pid) == 0
