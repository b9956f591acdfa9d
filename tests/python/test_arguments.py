"""Every integer argument of the module and of creader.aio converts by one rule: an
int, or an object with __index__, within the argument's range. Anything else, and an
int out of range, raises TypeError and changes nothing; never a crash.

The module's other arguments (bytes, paths, log targets, flags) refuse what they do
not take the same way, and every refusal of the module is one line that names the
call, the argument, what it got and what it takes."""

import asyncio
import decimal
import fractions
import os
import pathlib
import re

import pytest

import _creader
from creader import aio

NO_DEVICE = "/nonexistent/ttyACM0"

I32 = (-(2**31), 2**31 - 1)
I64 = (-(2**63), 2**63 - 1)
U32 = (0, 2**32 - 1)
U64 = (0, 2**64 - 1)


class Index:
    """Not an int, but usable as one."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


class IntOnly:
    """Converts with int(), as a float does, but is no integer."""

    def __int__(self):
        return 1

    def __repr__(self):
        return "IntOnly()"


class RaisingIndex:
    def __index__(self):
        raise ArithmeticError("no index today")

    def __repr__(self):
        return "RaisingIndex()"


def stopped(reader):
    reader.start()
    reader.stop()
    return reader


# Each integer argument: how to pass it a value, and its range. The Readers are
# stopped, so that even the longest time-out in range returns at once.
ARGUMENTS = {
    "Reader(max_depth)": (lambda r, v: _creader.Reader(NO_DEVICE, v), U64),
    "Reader(max_bytes)": (lambda r, v: _creader.Reader(NO_DEVICE, max_bytes=v), U64),
    "poll_batch(timeout_ms)": (lambda r, v: r.poll_batch(v), I32),
    "poll_batch(max_frames)": (lambda r, v: r.poll_batch(0, v), U64),
    "poll_columns(timeout_ms)": (lambda r, v: r.poll_columns(v), I32),
    "poll_columns(max_frames)": (lambda r, v: r.poll_columns(0, v), U64),
    "frames(timeout_ms)": (lambda r, v: list(r.frames(v)), I32),
    "poll_raw(timeout_ms)": (lambda r, v: stopped(_creader.Reader(NO_DEVICE, raw=True)).poll_raw(v), I32),
    "poll_raw(max_chunks)": (lambda r, v: stopped(_creader.Reader(NO_DEVICE, raw=True)).poll_raw(0, v), U64),
    "flush(timeout_ms)": (lambda r, v: r.flush(v), I32),
    "send(stream_id)": (lambda r, v: r.send(v, 0, 0, b""), U32),
    "send(seq)": (lambda r, v: r.send(0, v, 0, b""), U32),
    "send(ts_ns)": (lambda r, v: r.send(0, 0, v, b""), I64),
    "send(wait_ms)": (lambda r, v: r.send(0, 0, 0, b"", wait_ms=v), I32),
    "try_send(stream_id)": (lambda r, v: r.try_send(v, 0, 0, b""), U32),
    "try_send(seq)": (lambda r, v: r.try_send(0, v, 0, b""), U32),
    "try_send(ts_ns)": (lambda r, v: r.try_send(0, 0, v, b""), I64),
    "encode(stream_id)": (lambda r, v: _creader.encode(v, 0, 0, b""), U32),
    "encode(seq)": (lambda r, v: _creader.encode(0, v, 0, b""), U32),
    "encode(ts_ns)": (lambda r, v: _creader.encode(0, 0, v, b""), I64),
    "aio.poll_batch(timeout_ms)": (lambda r, v: asyncio.run(aio.poll_batch(r, v)), I32),
    "aio.poll_batch(max_frames)": (lambda r, v: asyncio.run(aio.poll_batch(r, 0, v)), U64),
    "aio.send(seq)": (lambda r, v: asyncio.run(aio.send(r, 0, v, 0, b"", timeout_ms=0)), U32),
}
# Refused alike, but a stopped Reader would wait out the longest time-out in range.
REFUSED_ONLY = {
    "wait_connected(timeout_ms)": (lambda r, v: r.wait_connected(v), I32),
}

# The byte arguments beside them (str, bytes or bytearray) refuse numbers as they do.
BYTE_ARGUMENTS = {
    "deframe(data)": lambda r, v: _creader.deframe(v),
    "deframe_columns(data)": lambda r, v: _creader.deframe_columns(v),
    "Deframer.feed(data)": lambda r, v: _creader.Deframer().feed(v),
    "Deframer.feed_columns(data)": lambda r, v: _creader.Deframer().feed_columns(v),
    "send(payload)": lambda r, v: r.send(0, 0, 0, v),
    "try_send(payload)": lambda r, v: r.try_send(0, 0, 0, v),
    "encode(payload)": lambda r, v: _creader.encode(0, 0, 0, v),
}
NOT_BYTES = [1, 1.5, 2**100, -(2**63), None, [], memoryview(b"x"), "\udcff"]

# The other arguments: the call, the values refused, the error and what the message
# says is taken.
PATH_TAKES = "a str, bytes, bytearray or os.PathLike path"
LOG_TAKES = "'stderr' or 'logging'"
OTHER_ARGUMENTS = {
    "Reader(path)": (
        lambda r, v: _creader.Reader(v),
        [(7, TypeError, PATH_TAKES), (None, TypeError, PATH_TAKES), (1.5, TypeError, PATH_TAKES),
         (memoryview(b"/dev/null"), TypeError, PATH_TAKES),
         ("/dev/null\0x", ValueError, "a path without an embedded null byte"),
         (bytearray(b"/dev/null\0"), ValueError, "a path without an embedded null byte"),
         ("/tmp/\ud800", ValueError, "a path the file system's encoding can name")],
    ),
    "Reader(log)": (
        lambda r, v: _creader.Reader(NO_DEVICE, log=v),
        [(3, TypeError, LOG_TAKES), (None, TypeError, LOG_TAKES), ("syslog", ValueError, LOG_TAKES),
         ("", ValueError, LOG_TAKES)],
    ),
    "Reader(raw)": (lambda r, v: _creader.Reader(NO_DEVICE, raw=v), [("yes", TypeError, "a bool"), ([], TypeError, "a bool")]),
    "Deframer(log)": (
        lambda r, v: _creader.Deframer(log=v),
        [(b"x" * 100, ValueError, LOG_TAKES), (1.5, TypeError, LOG_TAKES)],
    ),
    "Deframer(report_bad)": (lambda r, v: _creader.Deframer(report_bad=v), [("yes", TypeError, "a bool")]),
    "_usb_state(root)": (
        lambda r, v: _creader._usb_state(v),
        [(7, TypeError, PATH_TAKES), (None, TypeError, PATH_TAKES), ("/\0sys", ValueError, "a path without an embedded null byte"),
         ("/tmp/\ud800", ValueError, "a path the file system's encoding can name")],
    ),
    "_usb_state(udc)": (
        lambda r, v: _creader._usb_state("", v),
        [(1.5, TypeError, PATH_TAKES + " or None"), (["udc.0"], TypeError, PATH_TAKES + " or None"),
         ("udc\0", ValueError, "a path without an embedded null byte")],
    ),
    "_flush_state(mark)": (
        lambda r, v: r._flush_state(v),
        [([0, 0, 0], TypeError, "what _flush_mark() returned"), (None, TypeError, "what _flush_mark() returned")],
    ),
}

NOT_INTEGERS = [
    1.5,
    1.0,
    float("nan"),
    float("inf"),
    "1",
    b"1",
    [],
    1j,
    decimal.Decimal(1),
    fractions.Fraction(1),
    IntOnly(),
    RaisingIndex(),
]


def out_of_range(low, high):
    values = {low - 1, high + 1, 2**64, -(2**63) - 1, 2**40, -(2**31) - 1, 2**100}
    return sorted(v for v in values if not low <= v <= high) + [Index(high + 1)]


def integer_takes(name, value, low, high):
    """What the message says an integer argument takes."""
    argument = name.split("(")[1].rstrip(")")
    takes = "an int" + {"timeout_ms": " of milliseconds", "wait_ms": " of milliseconds",
                        "ts_ns": " of nanoseconds"}.get(argument, "")
    if isinstance(value, (int, Index)):  # an integer, out of range
        takes += f" from {low} to {high}"
    if name == "frames(timeout_ms)":
        takes += " or None"
    return takes


def refused_cases():
    for name, (call, (low, high)) in (ARGUMENTS | REFUSED_ONLY).items():
        values = NOT_INTEGERS + out_of_range(low, high)
        if name != "frames(timeout_ms)":  # None is frames()' default: no time limit
            values.append(None)
        for value in values:
            takes = integer_takes(name, value, low, high)
            yield pytest.param(name, call, value, TypeError, takes, id=f"{name}={value!r}")
    for name, call in BYTE_ARGUMENTS.items():
        for value in NOT_BYTES:
            shown = "memoryview" if isinstance(value, memoryview) else repr(value)
            takes = "str (encodable as UTF-8), bytes or bytearray" if isinstance(value, str) else "str, bytes or bytearray"
            yield pytest.param(name, call, value, TypeError, takes, id=f"{name}={shown}")
    for name, (call, refused) in OTHER_ARGUMENTS.items():
        for value, error, takes in refused:
            shown = "memoryview" if isinstance(value, memoryview) else repr(value)[:20]
            yield pytest.param(name, call, value, error, takes, id=f"{name}={shown}")


def accepted_cases():
    for name, (call, (low, high)) in ARGUMENTS.items():
        for value in (low, high, True, Index(high)):
            yield pytest.param(call, value, id=f"{name}={value!r}")


@pytest.fixture
def stopped_reader():
    return stopped(_creader.Reader(NO_DEVICE))


def counters(reader):
    return {key: value for key, value in reader.stats().items() if key != "connected"}


def described(value):
    """How a message shows what it got: the type and the repr, cut to one line."""
    if value is None:
        return "None"
    shown = repr(value)
    if len(shown) > 60:
        shown = shown[:60] + "..."
    return f"{type(value).__name__} {shown}"


@pytest.mark.parametrize("name, call, value, expected, takes", list(refused_cases()))
def test_refused_values_raise_one_named_error_and_change_nothing(stopped_reader, name, call, value, expected, takes):
    before = counters(stopped_reader)
    with pytest.raises(expected) as raised:
        call(stopped_reader, value)
    assert type(raised.value) is expected
    assert counters(stopped_reader) == before
    assert stopped_reader.poll_batch(0) == []  # and the Reader still works

    message = str(raised.value)
    function, argument = re.fullmatch(r"(?:aio\.)?(?:Deframer\.)?(\w+)\((\w+)\)", name).groups()
    assert "\n" not in message
    assert message.startswith(f"{function}(): {argument} "), message
    if name.startswith("aio."):
        return  # creader.aio words the rest its own way
    # "decimal.Decimal Decimal('1')": the type as the module names it.
    assert re.fullmatch(rf"{re.escape(function)}\(\): {argument} takes {re.escape(takes)}, got (\w+\.)?"
                        + re.escape(described(value)), message), message


def test_an_index_that_raises_is_the_cause_of_the_refusal(stopped_reader):
    with pytest.raises(TypeError, match=r"^poll_batch\(\): timeout_ms takes an int of milliseconds, got ") as raised:
        stopped_reader.poll_batch(RaisingIndex())
    assert isinstance(raised.value.__cause__, ArithmeticError)


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize(
    "as_path",
    [pathlib.Path, BytesPath, str, os.fsencode, lambda p: bytearray(os.fsencode(p))],
    ids=["pathlib.Path", "PathLike-bytes", "str", "bytes", "bytearray"],
)
@pytest.mark.parametrize("file_name", ["capture.bin", os.fsdecode(b"capture-\xff.bin")], ids=["ascii", "undecodable"])
def test_a_path_is_taken_as_open_takes_it(tmp_path, as_path, file_name):
    # A name os.listdir gives as a str with a surrogate escape, like any other.
    capture = tmp_path / file_name
    capture.write_bytes(_creader.encode(1, 2, 3, b"abc"))
    with _creader.Reader(as_path(capture)) as reader:
        frames = [(f.stream_id, f.seq, f.ts_ns, bytes(f)) for f in reader.frames(timeout_ms=60_000)]
        assert reader.exhausted()
    assert frames == [(1, 2, 3, b"abc")]


@pytest.mark.parametrize("call, value", list(accepted_cases()))
def test_every_value_in_range_is_taken(stopped_reader, call, value):
    call(stopped_reader, value)
