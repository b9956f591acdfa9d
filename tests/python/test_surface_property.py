"""Whatever a careless caller does with the Python surface (start, stop, restart,
poll, poll_raw, send, flush, stats, fileno, the iterators, asyncio, the codec
functions), with any argument values, in any order, from two threads and a signal
handler at once: the interpreter survives, no call outlives its bound, an argument
that breaks the conversion rule is one TypeError, and stats() accounts for every
frame sent.

Programs run in a worker process (surface_program.py), so that a crash or a hang
fails the example, and Hypothesis shrinks it, instead of taking pytest with it.
CREADER_SURFACE_EXAMPLES sets the number of programs (100 by default).
"""

import os
import pickle
import select
import struct
import subprocess
import sys
import tempfile
import time

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import surface_program as sp

EXAMPLES = int(os.environ.get("CREADER_SURFACE_EXAMPLES", "100"))
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
# The worker's own watchdog ends a hung program first; this is for a worker that
# cannot even do that.
ANSWER_BOUND_S = sp.PROGRAM_BOUND_S + 60

# ---- Argument values: in range (with waits kept short), and every way to be wrong ----

NOT_INTEGERS = [1.5, -0.0, float("nan"), "1", b"1", None, [], 1j, sp.IntOnly()]


def wrong_int(kind):
    low, high = sp.RANGES[kind]
    out_of_range = st.integers(min_value=high + 1) | st.integers(max_value=low - 1)
    return st.sampled_from(NOT_INTEGERS) | out_of_range | out_of_range.map(sp.Index)


def integer(kind, in_range):
    # Mostly in range, so that calls get past their arguments.
    return st.one_of(in_range, in_range, in_range.map(sp.Index), st.booleans(), wrong_int(kind))


# Waits of at most 150 ms, or none at all.
timeout_ms = integer("i32", st.integers(-5, 150) | st.integers(-(2**31), 0))
count = integer("u64", st.integers(0, 8) | st.integers(0, 2**64 - 1))
header_u32 = integer("u32", st.integers(0, 2**32 - 1))
ts_ns = integer("i64", st.integers(-(2**63), 2**63 - 1))
byte_data = st.one_of(
    st.binary(max_size=64),
    st.text(max_size=16),
    st.binary(max_size=16).map(bytearray),
    st.sampled_from([1, 1.5, None, [], "\ud800"]),
)


def call(name, *arguments):
    return st.tuples(*arguments).map(lambda args: sp.Call(name, args))


def bare(*names):
    return st.sampled_from([sp.Call(name) for name in names])


def reader_calls(frames_timeout):
    return st.one_of(
        bare("start", "stop", "with", "stats", "dropped", "exhausted", "fileno", "repr"),
        call("poll_batch", timeout_ms, count),
        call("poll_columns", timeout_ms, count),
        call("poll_raw", timeout_ms, count),
        call("frames", frames_timeout, st.integers(0, 5)),
        call("flush", timeout_ms),
        call("send", header_u32, header_u32, ts_ns, byte_data, timeout_ms),
    )


thread_calls = st.one_of(
    reader_calls(st.none() | timeout_ms),  # None: until a stop ends it
    call("aio_poll_batch", timeout_ms, count),
    call("aio_frames", st.integers(0, 3)),
    call("peer_write", st.integers(0, 20), st.binary(max_size=32)),
    bare("peer_read"),
    call("encode", header_u32, header_u32, ts_ns, byte_data),
    call("deframe", byte_data),
    call("deframe_columns", byte_data),
    call("deframer_feed", byte_data),
    call("new_reader", st.sampled_from([sp.NO_DEVICE, "", "/dev/null\0x", b"/nonexistent", 7]), count, count),
    call("sleep", st.floats(0, 0.1)),
    call("send_burst", st.integers(0, 300)),  # with a peer that does not read, stop() lingers
)

programs = st.builds(
    sp.Program,
    max_depth=count,
    main=st.lists(thread_calls, max_size=12).map(tuple),
    side=st.lists(thread_calls, max_size=8).map(tuple),
    handler=st.lists(reader_calls(timeout_ms), min_size=1, max_size=4).map(tuple),
    signal_delays_s=st.lists(st.floats(0, 0.5), max_size=6).map(tuple),
    peer_reads=st.booleans(),
    raw=st.booleans(),
)


# ---- The worker ----


class Worker:
    """One surface_program worker process, started again after it dies."""

    BOOT = f"import sys; sys.path.insert(0, {TESTS_DIR!r}); import surface_program; surface_program.main()"

    def __init__(self):
        self.process = None
        self.stderr = None

    def start(self):
        self.stderr = tempfile.TemporaryFile()
        pipe = subprocess.PIPE
        self.process = subprocess.Popen([sys.executable, "-c", self.BOOT], stdin=pipe, stdout=pipe, stderr=self.stderr)

    def run(self, program):
        """What went wrong with `program`: the worker's list, or its death."""
        if self.process is None:
            self.start()
        data = pickle.dumps(program)
        try:
            self.process.stdin.write(struct.pack("!I", len(data)) + data)
            self.process.stdin.flush()
            header = self.read(4)
            answer = pickle.loads(self.read(struct.unpack("!I", header)[0]))
        except (OSError, EOFError, TimeoutError) as error:
            return [self.death(error)]
        return answer

    def read(self, size):
        out = b""
        deadline = time.monotonic() + ANSWER_BOUND_S
        fd = self.process.stdout.fileno()
        while len(out) < size:
            if not select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
                raise TimeoutError(f"no answer within {ANSWER_BOUND_S} s")
            piece = os.read(fd, size - len(out))
            if not piece:
                raise EOFError("the worker closed its output")
            out += piece
        return out

    def death(self, error):
        self.process.kill()
        returncode = self.process.wait()
        self.stderr.seek(0)
        tail = self.stderr.read()[-6000:].decode(errors="replace")
        self.close()
        return f"worker lost ({error}; exit status {returncode}); its standard error ends:\n{tail}"

    def close(self):
        if self.process is None:
            return
        try:
            self.process.stdin.close()  # the worker's cue to end
        except BrokenPipeError:
            pass  # it is gone already
        try:
            self.process.wait(timeout=ANSWER_BOUND_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.stderr.close()
        self.process = None


@pytest.fixture(scope="module")
def worker():
    w = Worker()
    yield w
    w.close()


@settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(program=programs)
def test_any_program_leaves_the_interpreter_alive_and_every_frame_counted(worker, program):
    failures = worker.run(program)
    assert not failures, "\n".join(failures)
