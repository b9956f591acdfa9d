"""`creader plot`: a picture of a capture (see creader.capture_plot): frames/s
per stream over time (the busiest streams, the rest summed), payload sizes,
and sequence gaps marked. With --field, payload fields over time instead
(creader.commands.plot_fields).

matplotlib is an optional extra (pip install 'kelpo-creader[plot]').
"""

from __future__ import annotations

import importlib
import os
import sys
from typing import Any, TextIO

from creader.capture import Capture
from creader.errors import CommandError, path_error
from creader.files import complete_file
from creader.progress import byte_progress


def require_pyplot() -> Any:
    # Through import_module, so that the tool type-checks without the optional extra.
    try:
        matplotlib = importlib.import_module("matplotlib")
    except ImportError:
        raise CommandError("plot needs matplotlib: pip install 'kelpo-creader[plot]'") from None
    matplotlib.use("Agg")  # files only; no display needed
    return importlib.import_module("matplotlib.pyplot")


def check_output(pyplot: Any, output: str) -> None:
    """One line, before the capture is read, for a picture that cannot be written."""
    if not output:
        raise CommandError("no picture given (the path is empty)")
    if os.path.isdir(output):
        raise CommandError(f"{output}: is a directory")
    parent = os.path.dirname(output) or "."
    if not os.path.isdir(parent):
        raise CommandError(f"{output}: no such file or directory")
    extension = picture_format(output)
    writable = pyplot.figure().canvas.get_supported_filetypes()
    pyplot.close("all")
    known = ", ".join(f".{kind}" for kind in sorted(writable))
    # Without an extension matplotlib would write NAME.png beside NAME.
    if not extension:
        raise CommandError(f"{output}: no extension to say the picture's format ({known})")
    if extension not in writable:
        raise CommandError(f"{output}: matplotlib cannot write '.{extension}' pictures ({known})")


def picture_format(output: str) -> str:
    return os.path.splitext(output)[1][1:].lower()


def run(path: str | None, output: str, out: TextIO | None = None) -> int:
    out = out or sys.stdout
    pyplot = require_pyplot()
    check_output(pyplot, output)
    from creader import capture_plot  # needs numpy, which matplotlib brings

    with Capture.open(path) as capture:
        with byte_progress(capture.size, "plot") as advance:
            series = capture_plot.load(capture, advance)
        if not len(series.streams):
            raise CommandError(f"{capture.name}: no frames to plot")
        summary = series.summary
        gaps, missing, restarts, repeats = series.gap_totals()
        counted = capture_plot.counted
        name = os.path.basename(capture.name) if path and path != "-" else capture.name
        parts = [
            counted(summary.frames, "frame"),
            counted(len(series.streams), "stream"),
            f"{counted(gaps, 'sequence gap')} ({missing} missing)",
            *([counted(restarts, "restart")] if restarts else []),
            *([counted(repeats, "repeated seq", "repeated seqs")] if repeats else []),
            counted(summary.bad_chunks, "bad chunk"),
        ]
        title = f"{name}: {', '.join(parts)}"
    figure = capture_plot.draw(pyplot, series, title)
    save(pyplot, figure, output, capture_plot.DPI)
    print(f"wrote {output}", file=out)
    return 0


def save(pyplot: Any, figure: Any, output: str, dpi: int) -> None:
    """Writes the picture and closes the figure."""
    try:
        # Whole or not at all: an earlier picture stays as it was until the new one is complete.
        with complete_file(output, force=True) as target, open(target.fd, "wb", closefd=False) as sink:
            figure.savefig(sink, format=picture_format(output), dpi=dpi)
    except OSError as error:
        raise path_error(output, error) from None
    finally:
        pyplot.close(figure)
