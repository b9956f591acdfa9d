"""What the schema modules refuse: a mistake in what was asked for (SchemaError)
and a payload that does not decode (PayloadError), said in one line."""

from __future__ import annotations


class SchemaError(ValueError):
    """What was asked for is wrong: one line naming the file and the fault."""


class PayloadError(ValueError):
    """One payload did not decode; `reason` is the short form batches count by."""

    def __init__(self, stream_id: int, reason: str):
        super().__init__(f"stream {stream_id}: {reason}")
        self.stream_id = stream_id
        self.reason = reason


def _count(n: int, noun: str) -> str:
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"


def _one_line(text: object) -> str:
    return " ".join(str(text).split())
