"""Live view of a real device through _creader.Reader.

Read-only unless pings are asked for: a viewer must not write to a device
nobody told it to write to.
"""

from __future__ import annotations

import os
import sys
from typing import TextIO

import _creader

from creader import live
from creader.errors import CommandError, path_error

EXIT_SILENT = 1


def check_device(device: str) -> None:
    """A one-line error for a device path that is not there or not ours to
    open; the Reader itself would wait for it silently. (A trial open would
    toggle a host port's DTR line, which some peers take as a connect.)"""
    try:
        os.stat(device)
    except OSError as error:
        raise path_error(device, error) from None
    if not os.access(device, os.R_OK | os.W_OK):
        raise CommandError(f"{device}: permission denied")


def report_silence(device: str, view: live.LinkView, seconds: float | None) -> int:
    """Exit status of a live view: non-zero, with a line saying so, when nothing arrived."""
    if view.total_frames:
        return 0
    during = f" in {seconds:g} s" if seconds is not None else ""
    why = "" if view.opens else " (it never opened)"
    print(f"creader: {device}: no frames received{during}{why}", file=sys.stderr)
    return EXIT_SILENT


def run(
    device: str,
    seconds: float | None,
    *,
    ping: bool = False,
    show_frames: bool = False,
    out: TextIO | None = None,
) -> int:
    out = out or sys.stdout
    check_device(device)
    mode = "sending pings" if ping else "read-only"
    until = f"for {seconds:g} s" if seconds is not None else "until Ctrl-C"
    print(f"monitoring {device} ({mode}) {until}", file=out, flush=True)
    reader = _creader.Reader(device)
    reader.start()
    view = live.watch(reader, seconds, out, ping=ping, show_frames=show_frames)
    return report_silence(device, view, seconds)

