"""A program ends cleanly whatever its daemon threads are waiting for, and a
Reader still started at exit says nothing as the program goes."""

import subprocess
import sys
import textwrap

import pytest

from ptys import PATIENCE

PRELUDE = """
import gc
import os
import threading
import _creader
from creader.ptys import open_raw_pty
from creader.testing import VirtualDevice

PAYLOAD = bytes(1000)

# Collected as the interpreter exits (its last collection of cycles), and slow
# about it: meanwhile every wait reaches the end of a slice and asks for the
# interpreter lock again.
class SlowExit:
    def __del__(self, wait=threading.Event().wait):
        wait(0.5)

gc.disable()
slow_exit = SlowExit()
slow_exit.cycle = slow_exit
del slow_exit

def pty_reader(**options):
    global pty  # open until the end
    pty = open_raw_pty()
    reader = _creader.Reader(pty[2], **options)
    reader.start()
    return reader

def send_waiting(reader, wait_ms):
    try:
        reader.send(1, 0, 0, PAYLOAD, wait_ms=wait_ms)
        return True
    except TimeoutError:
        return False

def stuck_reader():
    # Nobody reads the pty: once it is full, what was sent stays queued, and
    # then the send queue fills.
    reader = pty_reader()
    while send_waiting(reader, 1):
        pass
    return reader

def pump():
    # Nobody holds the pty's other side, and nothing is queued.
    master, slave = os.openpty()
    os.close(slave)
    return _creader._BytePump(master, 1 << 20, 1 << 20)

def stuck_pump():
    # The other side is held and never read: the output stays queued.
    global held
    master, held = os.openpty()
    stuck = _creader._BytePump(master, 1 << 20, 1 << 20)
    stuck.write(bytes(1 << 20), None)
    return stuck
"""

# (set-up, the call that a daemon thread makes again and again)
WAITS = {
    "poll_batch": ("r = pty_reader()", "r.poll_batch(1000)"),
    "poll_columns": ("r = pty_reader()", "r.poll_columns(1000)"),
    "poll_raw": ("r = pty_reader(raw=True)", "r.poll_raw(1000)"),
    "frames()": ("r = pty_reader()", "next(r.frames())"),
    "flush": ("r = stuck_reader()", "r.flush(1000)"),
    "send(wait_ms=...)": ("r = stuck_reader()", "send_waiting(r, 1000)"),
    "wait_connected": ("r = _creader.Reader('/nonexistent/tty'); r.start()", "r.wait_connected(1000)"),
    # What a VirtualDevice waits in.
    "_BytePump.wait_input": ("p = pump()", "p.wait_input(None)"),
    "_BytePump.wait_peer": ("p = pump()", "p.wait_peer(None)"),
    "_BytePump.flush": ("p = stuck_pump()", "p.flush(None)"),
    "_BytePump.write": ("p = stuck_pump()", "p.write(bytes(1 << 20), None)"),
}


def run(program: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(program)],
        capture_output=True,
        text=True,
        timeout=3 * PATIENCE,
    )


@pytest.mark.parametrize("setup, call", WAITS.values(), ids=WAITS.keys())
def test_a_daemon_thread_waiting_lets_the_interpreter_exit(setup, call):
    result = run(f"""
        {setup}
        entered = threading.Event()

        def wait_again_and_again():
            while True:
                entered.set()
                {call}

        threading.Thread(target=wait_again_and_again, daemon=True).start()
        assert entered.wait({PATIENCE})
        """)
    assert result.returncode == 0, result.stderr
    assert "terminate" not in result.stderr


def test_a_reader_started_at_exit_says_nothing_as_its_virtual_device_goes():
    # The device is closed by its own exit hook, before the Reader is
    # collected: the Reader sees its link die and its path go while the
    # interpreter exits.
    result = run(f"""
        d = VirtualDevice()
        r = _creader.Reader(d.path)
        r.start()
        assert r.wait_connected({int(PATIENCE * 1000)})
        threading.Thread(target=lambda: r.poll_batch(60_000), daemon=True).start()
        """)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
