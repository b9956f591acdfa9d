"""Arguments refused as the native module refuses them: one TypeError or
ValueError that names the call, the argument, what it got and what it takes
(`flush(): timeout_ms takes an int from -2147483648 to 2147483647, got float 0.5`).
Integers are taken as the Reader takes them: an int, or an object with
__index__; an int the native side cannot hold is a TypeError too."""

from __future__ import annotations

import operator
import reprlib


def got(value: object) -> str:
    return f"got {type(value).__name__} {reprlib.repr(value)}"


def index(call: str, name: str, value: object, takes: str) -> int:
    """`value` as an int; TypeError naming the call and the argument for
    anything else."""
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except Exception:  # no __index__ (a float, a str, None), or one that raised
        raise TypeError(f"{call}(): {name} takes {takes}, {got(value)}") from None


def int_in_range(call: str, name: str, value: object, low: int, high: int) -> int:
    """An int in [low, high]; outside it a TypeError too."""
    takes = f"an int from {low} to {high}"
    number = index(call, name, value, takes)
    if not low <= number <= high:
        raise TypeError(f"{call}(): {name} takes {takes}, {got(value)}")
    return number
