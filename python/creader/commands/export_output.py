"""What every export shares: the check of its output, the library named in
what it writes, and the line that says what an interrupted export left."""

from __future__ import annotations

import os

import creader
from creader import interrupts
from creader.capture import Capture
from creader.errors import CommandError
from creader.files import Output


def library_name() -> str:
    return f"creader {creader.__version__}"


def check_output(path: str, capture: Capture) -> None:
    if not path:
        raise CommandError("no output given (the path is empty)")
    try:
        same = os.path.samefile(path, capture.name)
    except OSError:
        same = False
    if same:
        raise CommandError(f"{path}: is the capture being exported")



def interrupted(stop: interrupts.Interrupted, output: str, target: Output | None) -> str:
    """One line for an interrupted export: what it left at its output."""
    if target is not None and target.published:
        left = f"{output} was written"
    elif target is not None and target.in_place:
        left = f"{output} got an incomplete export"
    else:
        left = f"{output} not written"
    return f"export interrupted by {stop.name}: {left}"
