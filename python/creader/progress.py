"""A progress bar for long work on a capture: bytes done, rate and time left,
on standard error when it is a terminal, and nothing at all otherwise (a
pipe, a file, a test). Work that ends within half a second shows none.

    with byte_progress(capture.size, "decode") as advance:
        for piece in pieces:
            ...
            advance(len(piece))
"""

from __future__ import annotations

import contextlib
import importlib
import sys
from collections.abc import Callable, Iterator

SHOW_AFTER_S = 0.5


def on_terminal() -> bool:
    try:
        return sys.stderr is not None and sys.stderr.isatty()
    except (AttributeError, ValueError):  # closed, or no file behind it
        return False


@contextlib.contextmanager
def byte_progress(total: int | None, what: str, *, enabled: bool | None = None) -> Iterator[Callable[[int], None]]:
    """A function to call with the bytes done each time some are; it draws a
    bar for `total` bytes (None: unknown, no time left shown) while
    `enabled` (default: standard error is a terminal). The bar is erased at
    the end, so what a command prints next starts on a clean line."""
    if not (on_terminal() if enabled is None else enabled):
        yield lambda done: None
        return
    try:
        # Through import_module: tqdm ships no type information.
        tqdm = importlib.import_module("tqdm").tqdm
    except ImportError:  # a broken install: the work matters more than the bar
        yield lambda done: None
        return
    with tqdm(
        total=total,
        desc=what,
        unit="B",
        unit_scale=True,
        unit_divisor=1024,
        file=sys.stderr,
        delay=SHOW_AFTER_S,
        leave=False,
        dynamic_ncols=True,
    ) as bar:
        yield bar.update
