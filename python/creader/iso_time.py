"""Nanosecond timestamps (since the Unix epoch, UTC) as ISO 8601 text with
all nine digits: `1765789200410000000` -> `2025-12-15T09:00:00.410000000Z`.

Every int64 has its text (the header's timestamp spans 1677 to 2262), made
with the standard library alone: the whole seconds are formatted once per
second seen, so the frames of one second cost an integer division each.
"""

from __future__ import annotations

import datetime
from collections.abc import Iterable

_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.UTC)
_NS = 1_000_000_000


class IsoTimes:
    """Formats timestamps, remembering the text of the seconds it has seen."""

    def __init__(self, remember: int = 4096):
        self._seconds: dict[int, str] = {}
        self._remember = remember

    def __call__(self, ns: int) -> str:
        seconds, fraction = divmod(ns, _NS)
        prefix = self._seconds.get(seconds)
        if prefix is None:
            if len(self._seconds) >= self._remember:
                self._seconds.clear()
            prefix = (_EPOCH + datetime.timedelta(seconds=seconds)).strftime("%Y-%m-%dT%H:%M:%S")
            self._seconds[seconds] = prefix
        return f"{prefix}.{fraction:09d}Z"

    def many(self, values: Iterable[int]) -> list[str]:
        return [self(v) for v in values]


_shared = IsoTimes()


def iso(ns: int) -> str:
    """One timestamp as ISO 8601 UTC text."""
    return _shared(ns)


def iso_many(values: Iterable[int]) -> list[str]:
    """Timestamps as ISO 8601 UTC texts."""
    return _shared.many(values)
