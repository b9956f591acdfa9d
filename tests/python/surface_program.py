"""Programs that drive the whole Python surface of _creader at once, and the worker
process that runs them: test_surface_property.py draws the programs, this runs them.

A program is three lists of calls with arbitrary arguments: one for the main
thread, one for a second thread, and one that a SIGUSR1 handler takes from, a call
per signal, while signals arrive at drawn moments. The device is a pty whose peer
writes frames (and junk) and reads or not. The runner checks every call: it raises
TypeError exactly when an argument breaks the one conversion rule, nothing else it
was not allowed to raise, and it returns within its bound. At the end the Reader is
stopped and every frame send() accepted is counted exactly once in stats().

Run as a script it is the worker: it reads pickled programs from standard input
and answers each with the pickled list of what went wrong (empty when nothing did).
A crash or a hang shows as the worker's death, which the test reports.
"""

from __future__ import annotations

import asyncio
import dataclasses
import faulthandler
import gc
import operator
import os
import pickle
import select
import signal
import struct
import sys
import threading
import time
import traceback

import _creader
from creader import aio
from ptys import PtyDevice, io_threads

NO_DEVICE = "/nonexistent/ttyACM9"
# However an in-range call is made, it returns within this (waits in programs
# are at most 150 ms; stop() lingers at most 3 s, then joins).
CALL_BOUND_S = 15.0
# A program that has not finished by then is hung: the worker dumps every
# thread's stack and exits.
PROGRAM_BOUND_S = 60.0

SEND_OUTCOMES = ("frames_out", "out_evicted", "out_shed", "out_filtered", "out_discarded", "out_queued")
STAT_KEYS = {
    *("connected", "usb_state", "opens", "refused_opens", "link_deaths", "stalls", "frames_in", "bytes_in"),
    *("bad_cobs", "bad_frame", "bad_header", "overflow_bytes", "inbox_dropped", "bytes_out"),
    *("diagnostics_suppressed", *SEND_OUTCOMES),
}


class Index:
    """An int in disguise: taken wherever an int is."""

    def __init__(self, value: int):
        self.value = value

    def __index__(self) -> int:
        return self.value

    def __repr__(self) -> str:
        return f"Index({self.value!r})"


class IntOnly:
    """Converts with int() but is no integer: refused."""

    def __int__(self) -> int:
        return 1

    def __repr__(self) -> str:
        return "IntOnly()"


@dataclasses.dataclass(frozen=True)
class Call:
    name: str
    args: tuple = ()

    def __repr__(self) -> str:
        return f"{self.name}{self.args!r}"


@dataclasses.dataclass(frozen=True)
class Program:
    max_depth: object
    main: tuple[Call, ...]
    side: tuple[Call, ...]
    handler: tuple[Call, ...]
    signal_delays_s: tuple[float, ...]
    peer_reads: bool
    raw: bool  # the Reader keeps each read as it came (poll_raw) instead of frames


# ---- The conversion rule, restated independently of the module ----

RANGES = {
    "i32": (-(2**31), 2**31 - 1),
    "i64": (-(2**63), 2**63 - 1),
    "u32": (0, 2**32 - 1),
    "u64": (0, 2**64 - 1),
}


def conforms(kind: str, value: object) -> bool:
    if kind == "bytes":
        if isinstance(value, str):
            try:
                value.encode("utf-8")  # a lone surrogate has no UTF-8 form
            except UnicodeEncodeError:
                return False
            return True
        return isinstance(value, (bytes, bytearray))
    if kind == "i32?" and value is None:
        return True
    if isinstance(value, float):
        return False
    try:
        number = operator.index(value)
    except Exception:
        return False
    low, high = RANGES[kind.rstrip("?")]
    return low <= number <= high


# What each call's arguments are, by kind.
SIGNATURES = {
    "poll_batch": ("i32", "u64"),
    "poll_columns": ("i32", "u64"),
    "poll_raw": ("i32", "u64"),
    "frames": ("i32?", None),
    "flush": ("i32",),
    "send": ("u32", "u32", "i64", "bytes", "i32"),
    "aio_poll_batch": ("i32", "u64"),
    "encode": ("u32", "u32", "i64", "bytes"),
    "deframe": ("bytes",),
    "deframe_columns": ("bytes",),
    "deframer_feed": ("bytes",),
    "new_reader": ("bytes", "u64", "u64"),
}


# The calls that a raw Reader refuses.
FRAME_CALLS = {"poll_batch", "poll_columns", "frames", "aio_poll_batch", "aio_frames"}


def arguments_conform(call: Call) -> bool:
    kinds = SIGNATURES.get(call.name, ())
    return all(kind is None or conforms(kind, value) for kind, value in zip(kinds, call.args))


# ---- Running a program ----


class Run:
    """One program's Reader, peer and ledger."""

    def __init__(self, program: Program):
        self.program = program
        self.device = PtyDevice()
        os.set_blocking(self.device.master, False)
        try:
            self.reader = _creader.Reader(self.device.path, program.max_depth, raw=program.raw)
        except TypeError:
            self.reader = _creader.Reader(self.device.path, raw=program.raw)
        self.accepted = 0  # frames send() took, from any thread or handler
        self.lock = threading.Lock()
        self.failures: list[str] = []
        self.handler_calls = 0
        self.main_ident = threading.get_ident()

    def fail(self, text: str) -> None:
        with self.lock:
            self.failures.append(text)

    # -- the peer --

    def peer_write(self, frames: int, junk: bytes) -> None:
        data = b"".join(_creader.encode(7, n, n, b"p" * n) for n in range(frames)) + junk
        try:
            os.write(self.device.master, data)  # what does not fit is the peer's loss
        except BlockingIOError:
            pass

    def peer_read(self) -> None:
        try:
            while os.read(self.device.master, 65536):
                pass
        except (BlockingIOError, OSError):
            pass

    # -- calls --

    def perform(self, call: Call, where: str) -> None:
        r = self.reader
        name, args = call.name, call.args
        if name == "start":
            r.start()
        elif name == "stop":
            r.stop()
        elif name == "with":
            with r:
                pass
        elif name == "poll_batch":
            batch = r.poll_batch(*args)
            assert all(isinstance(f, _creader.Frame) for f in batch)
        elif name == "poll_columns":
            columns = r.poll_columns(*args)
            assert len(columns.offsets) == len(columns) + 1
        elif name == "poll_raw":
            chunks = r.poll_raw(*args)
            assert all(isinstance(t, int) and isinstance(b, bytes) for t, b in chunks)
        elif name == "frames":
            self.iterate_frames(*args)
        elif name == "flush":
            assert isinstance(r.flush(*args), bool)
        elif name == "send":
            *header, wait_ms = args
            r.send(*header, wait_ms=wait_ms)
            with self.lock:
                self.accepted += 1
        elif name == "send_burst":
            for n in range(args[0]):
                r.send(2, n, n, b"b" * 1000)
                with self.lock:
                    self.accepted += 1
        elif name == "stats":
            stats = r.stats()
            assert set(stats) == STAT_KEYS, stats
            assert all(v >= 0 for k, v in stats.items() if k != "usb_state"), stats
        elif name == "dropped":
            assert r.dropped() >= 0
        elif name == "exhausted":
            assert isinstance(r.exhausted(), bool)
        elif name == "fileno":
            select.select([r.fileno()], [], [], 0)
        elif name == "repr":
            assert repr(r).startswith("<_creader.Reader")
        elif name == "aio_poll_batch":
            asyncio.run(aio.poll_batch(r, *args))
        elif name == "aio_frames":
            asyncio.run(self.some_aio_frames(*args))
        elif name == "peer_write":
            self.peer_write(*args)
        elif name == "peer_read":
            self.peer_read()
        elif name == "encode":
            _creader.deframe(_creader.encode(*args))
        elif name == "deframe":
            _creader.deframe(*args)
        elif name == "deframe_columns":
            _creader.deframe_columns(*args)
        elif name == "deframer_feed":
            _creader.Deframer().feed(*args)
        elif name == "new_reader":
            path, max_depth, max_bytes = args
            other = _creader.Reader(path, max_depth, max_bytes=max_bytes)
            other.start()
            other.stop()
        elif name == "sleep":
            time.sleep(args[0])
        else:
            raise AssertionError(f"unknown call {name}")

    def iterate_frames(self, timeout_ms: object, count: int) -> None:
        it = self.reader.frames(timeout_ms)
        if timeout_ms is not None:
            for _, _frame in zip(range(count), it):
                pass
            return
        # Without a time limit only a stop ends it: stop until it has.
        done = threading.Event()

        def stopper() -> None:
            while not done.wait(0.2):
                self.reader.stop()

        thread = threading.Thread(target=stopper)
        thread.start()
        try:
            for _frame in it:
                pass
        finally:
            done.set()
            thread.join()

    async def some_aio_frames(self, count: int) -> None:
        frames = aio.frames(self.reader)
        try:
            for _ in range(count):
                await asyncio.wait_for(anext(frames), 0.1)
        except (TimeoutError, StopAsyncIteration):
            pass
        finally:
            await frames.aclose()

    def call(self, call: Call, where: str) -> None:
        """Makes `call` and checks how it ended."""
        start = time.monotonic()
        try:
            self.perform(call, where)
            raised = None
        except Exception as error:  # judged below
            raised = error
        took = time.monotonic() - start
        conform = arguments_conform(call)
        if took > CALL_BOUND_S and conform:
            self.fail(f"{where}: {call!r} took {took:.1f} s")
        if raised is None:
            if not conform and call.name in SIGNATURES:
                self.fail(f"{where}: {call!r} took arguments that break the rule")
            return
        if isinstance(raised, TypeError) and not conform:
            return
        if self.allowed(call, raised, where) and conform:
            return
        text = "".join(traceback.format_exception_only(raised)).strip()
        self.fail(f"{where}: {call!r} raised {text}")

    def allowed(self, call: Call, raised: Exception, where: str) -> bool:
        """The exceptions an in-range call may raise, by the Reader's state at the time."""
        message = str(raised)
        if self.program.raw and call.name in FRAME_CALLS:
            return isinstance(raised, RuntimeError) and "raw=True" in message
        if not self.program.raw and call.name == "poll_raw":
            return isinstance(raised, RuntimeError) and "decodes frames" in message
        if call.name == "send":
            return isinstance(raised, TimeoutError) and operator.index(call.args[-1]) > 0
        if call.name in ("frames", "aio_frames"):
            return isinstance(raised, RuntimeError) and "not started" in message
        if call.name in ("start", "with"):
            # Only a handler that runs during a stop on its own thread.
            stopping = isinstance(raised, RuntimeError) and "while this thread is stopping" in message
            return where == "handler" and stopping
        if call.name == "new_reader":
            return isinstance(raised, ValueError) and "null" in message
        return False

    # -- the three sources of calls --

    def run_calls(self, calls: tuple[Call, ...], where: str) -> None:
        for call in calls:
            self.call(call, where)

    def on_signal(self, signum: int, frame: object) -> None:
        calls = self.program.handler
        if not calls:
            return
        call = calls[self.handler_calls % len(calls)]
        self.handler_calls += 1
        self.call(call, "handler")  # never raises: a raise would land in whatever main was doing

    def signaller(self, done: threading.Event) -> None:
        start = time.monotonic()
        for delay in sorted(self.program.signal_delays_s):
            if done.wait(max(0.0, start + delay - time.monotonic())):
                return
            signal.pthread_kill(self.main_ident, signal.SIGUSR1)

    def execute(self) -> list[str]:
        previous = signal.signal(signal.SIGUSR1, self.on_signal)
        done = threading.Event()
        side = threading.Thread(target=self.run_calls, args=(self.program.side, "side"))
        signaller = threading.Thread(target=self.signaller, args=(done,))
        reading = threading.Event()
        peer = threading.Thread(target=self.keep_reading, args=(reading,))
        if self.program.peer_reads:
            reading.set()
        peer.start()
        try:
            side.start()
            signaller.start()
            self.run_calls(self.program.main, "main")
            side.join(CALL_BOUND_S * (len(self.program.side) + 1))
            if side.is_alive():
                self.fail("the second thread did not finish")
            signaller.join()  # every signal is sent, and its handler runs, before the end
            # No handler may run from here on, not even for a signal already sent.
            signal.signal(signal.SIGUSR1, signal.SIG_IGN)
            self.finish(reading)
        finally:
            done.set()
            reading.set()
            self.stop_reading = True
            peer.join()
            signal.signal(signal.SIGUSR1, previous)
        return self.failures

    stop_reading = False

    def keep_reading(self, reading: threading.Event) -> None:
        while not self.stop_reading:
            if reading.wait(0.05):
                self.peer_read()
                time.sleep(0.01)

    def finish(self, reading: threading.Event) -> None:
        """Stops the Reader with everything sent after the last stop, then checks
        the counters and that nothing is left behind."""
        reading.set()
        r = self.reader
        r.start()
        r.stop()
        stats = r.stats()
        if sum(stats[k] for k in SEND_OUTCOMES) != self.accepted or stats["out_queued"] != 0:
            self.fail(f"send accounting: {self.accepted} accepted, stats {stats}")
        if self.program.raw:
            r.poll_raw(0)
        else:
            r.poll_batch(0)
        if not r.exhausted():
            self.fail("stopped and emptied, yet not exhausted")
        del self.reader, r
        gc.collect()
        deadline = time.monotonic() + CALL_BOUND_S
        while io_threads() and time.monotonic() < deadline:
            time.sleep(0.01)
        if io_threads():
            self.fail(f"{io_threads()} I/O threads left running")
        self.device.close()


def run_program(program: Program) -> list[str]:
    faulthandler.dump_traceback_later(PROGRAM_BOUND_S, exit=True)
    try:
        return Run(program).execute()
    finally:
        faulthandler.cancel_dump_traceback_later()


# ---- The worker ----


def read_message(stream) -> object | None:
    header = stream.read(4)
    if len(header) < 4:
        return None
    (size,) = struct.unpack("!I", header)
    return pickle.loads(stream.read(size))


def write_message(stream, message: object) -> None:
    data = pickle.dumps(message)
    stream.write(struct.pack("!I", len(data)) + data)
    stream.flush()


def main() -> None:
    faulthandler.enable()  # a crash prints every thread's stack to stderr
    while (program := read_message(sys.stdin.buffer)) is not None:
        try:
            failures = run_program(program)
        except Exception:
            failures = ["the runner itself failed:\n" + traceback.format_exc()]
        write_message(sys.stdout.buffer, failures)


if __name__ == "__main__":
    main()
