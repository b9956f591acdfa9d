"""Every integer argument of the module and of creader.aio converts by one rule: an
int, or an object with __index__, within the argument's range. Anything else, and an
int out of range, raises TypeError and changes nothing; never a crash."""

import asyncio
import decimal
import fractions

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
}

# The byte arguments beside them (str, bytes or bytearray) refuse numbers as they do.
BYTE_ARGUMENTS = {
    "deframe(data)": lambda r, v: _creader.deframe(v),
    "deframe_columns(data)": lambda r, v: _creader.deframe_columns(v),
    "Deframer.feed(data)": lambda r, v: _creader.Deframer().feed(v),
    "send(payload)": lambda r, v: r.send(0, 0, 0, v),
    "encode(payload)": lambda r, v: _creader.encode(0, 0, 0, v),
}
NOT_BYTES = [1, 1.5, 2**100, -(2**63), None, [], memoryview(b"x")]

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


def refused_cases():
    for name, (call, (low, high)) in ARGUMENTS.items():
        values = NOT_INTEGERS + out_of_range(low, high)
        if name != "frames(timeout_ms)":  # None is frames()' default: no time limit
            values.append(None)
        for value in values:
            yield pytest.param(call, value, TypeError, id=f"{name}={value!r}")
    for name, call in BYTE_ARGUMENTS.items():
        for value in NOT_BYTES:
            shown = "memoryview" if isinstance(value, memoryview) else repr(value)
            yield pytest.param(call, value, TypeError, id=f"{name}={shown}")


def accepted_cases():
    for name, (call, (low, high)) in ARGUMENTS.items():
        for value in (low, high, True, Index(high)):
            yield pytest.param(call, value, id=f"{name}={value!r}")


@pytest.fixture
def stopped_reader():
    return stopped(_creader.Reader(NO_DEVICE))


def counters(reader):
    return {key: value for key, value in reader.stats().items() if key != "connected"}


@pytest.mark.parametrize("call, value, expected", list(refused_cases()))
def test_refused_values_raise_and_change_nothing(stopped_reader, call, value, expected):
    before = counters(stopped_reader)
    with pytest.raises(expected):
        call(stopped_reader, value)
    assert counters(stopped_reader) == before
    assert stopped_reader.poll_batch(0) == []  # and the Reader still works


@pytest.mark.parametrize("call, value", list(accepted_cases()))
def test_every_value_in_range_is_taken(stopped_reader, call, value):
    call(stopped_reader, value)
