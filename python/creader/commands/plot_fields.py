"""`creader plot [CAPTURE] -o FILE --schema MAP --field STREAM.FIELD ...`:
payload fields over time, a panel per field (see creader.field_plot). The
shipped sample needs no --schema: its own map is used.

Every name is checked against the map before the capture is read; a stream
of the map that the capture lacks, or whose payloads did not decode, is told
on standard error and drawn as an empty panel.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Sequence
from typing import TYPE_CHECKING, TextIO

from creader.capture import Capture
from creader.commands.plot import check_output, require_pyplot, save
from creader.errors import CommandError
from creader.progress import byte_progress
from creader.schema_option import schema_for

if TYPE_CHECKING:
    from creader import field_plot as field_plot_types


def run(
    path: str | None, output: str, schema_argument: str | None, fields: Sequence[str], out: TextIO | None = None
) -> int:
    out = out or sys.stdout
    if not fields:
        raise CommandError("--schema goes with --field STREAM.FIELD: the fields to draw (e.g. --field imu.accel)")
    pyplot = require_pyplot()
    check_output(pyplot, output)
    schemas = schema_for(path, schema_argument, needed=True)
    if schemas is None:
        raise CommandError("--field needs --schema MAP: which stream carries which message")
    from creader import capture_plot, field_plot  # need numpy and pyarrow, which the schema extra brings

    wanted = field_plot.resolve(schemas, fields)
    with Capture.open(path) as capture:
        with byte_progress(capture.size, "plot") as advance:
            series = field_plot.load(capture, wanted, advance)
        source = capture.name  # as given, in messages
        name = os.path.basename(source) if path and path != "-" else source
    told = faults(series, wanted)
    if series.earliest() is None:
        raise CommandError(f"{source}: nothing to plot: {'; '.join(told) or 'no values of the fields asked for'}")
    for fault in told:  # drawn as empty panels, or with fewer points
        print(f"creader: {source}: {fault}", file=sys.stderr)
    summary = series.summary
    title = (
        f"{name}: {capture_plot.counted(summary.frames, 'frame')}, "
        f"{capture_plot.counted(summary.bad_chunks, 'bad chunk')}; fields from {os.path.basename(schemas.source)}"
    )
    figure = field_plot.draw(pyplot, series, title)
    save(pyplot, figure, output, field_plot.DPI)
    print(f"wrote {output}", file=out)
    return 0


def faults(series: field_plot_types.FieldSeries, wanted: Sequence[field_plot_types.Wanted]) -> list[str]:
    """What the data got wrong, per stream asked for: no frames of it, or
    payloads that did not decode (how many, and why)."""
    from creader.capture_plot import counted

    told = []
    for w in {w.stream.stream_id: w for w in wanted}.values():
        sid, stream = w.stream.stream_id, f"{w.stream.name} (stream {w.stream.stream_id})"
        if not series.frames[sid]:
            told.append(f"no frames of {stream}")
        for reason, count in series.bad.get(sid, {}).items():
            told.append(f"{counted(count, 'payload')} of {stream} did not decode: {reason}")
    return told
