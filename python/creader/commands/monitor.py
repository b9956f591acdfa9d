"""`creader monitor`: live view of one or several devices through _creader.Reader.

Read-only unless pings are asked for: a viewer must not write to a device
nobody told it to write to. A capture file is replayed to its end. Several
devices share one view: a status line per device and interval, each device's
summary, and the totals of all. With a schema map, the latest fields of each
stream it names show under the rates.
"""

from __future__ import annotations

import contextlib
import os
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING, TextIO

import _creader

from creader import live
from creader.errors import EXIT_INTERRUPTED, CommandError

if TYPE_CHECKING:
    from creader.schema import SchemaMap


def run(
    devices: str | Sequence[str],
    seconds: float | None,
    *,
    ping: bool = False,
    show_frames: bool = False,
    out: TextIO | None = None,
    schemas: SchemaMap | None = None,
) -> int:
    """Shows `devices` live; with `schemas`, the latest fields of the streams it names."""
    out = out or sys.stdout
    paths = [devices] if isinstance(devices, str) else list(devices)
    for path in paths:
        live.check_device(path)
    check_distinct(paths)
    mode = "sending pings" if ping else "read-only"
    if seconds is not None:
        until = f"for {seconds:g} s"
    elif all(os.path.isfile(path) for path in paths):
        until = "until its end or Ctrl-C" if len(paths) == 1 else "until their end or Ctrl-C"
    else:
        until = "until Ctrl-C"
    print(f"monitoring {', '.join(paths)} ({mode}) {until}", file=out, flush=True)
    # A capture file waits for its decoder; a device does not, so its fields
    # are decoded within a budget of each interval, and the rest counted.
    replay = all(os.path.isfile(path) for path in paths)
    budget = None if replay else live.DECODE_BUDGET_S
    watch = live.Watch(out, ping=ping, show_frames=show_frames, schemas=schemas, decode_budget_s=budget)
    named = []
    with contextlib.ExitStack() as stack:
        for path in paths:
            reader = stack.enter_context(_creader.Reader(path))
            named.append((path if len(paths) > 1 else "", reader))
        watch.run_many(named, seconds)
    views = watch.finish_many(named)
    statuses = [live.report_silence(path, view, seconds) for path, view in zip(paths, views)]
    # Ctrl-C says so in the status, as shells expect, so that a script running us stops too.
    return EXIT_INTERRUPTED if any(view.interrupted for view in views) else max(statuses)


def check_distinct(paths: Sequence[str]) -> None:
    """A one-line CommandError for a device given twice (under any name): its
    second Reader would be refused the device."""
    seen: dict[str, str] = {}
    for path in paths:
        real = os.path.realpath(path)
        if real in seen:
            first = seen[real]
            also = "" if first == path else f" (as {first})"
            raise CommandError(f"{path}: given twice{also}; name each device once")
        seen[real] = path
