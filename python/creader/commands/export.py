"""`creader export`: a capture written out as MCAP, Parquet or CSV (by the
output's extension), for the tools that open those; see creader.export.

An export that fails or is interrupted (SIGINT, SIGTERM, SIGHUP) leaves no
output file behind, and an existing one that --force would have replaced as
it was; an interrupted export ends in one line and exit status 128 + the signal.
"""

from __future__ import annotations

import sys
from collections.abc import Collection
from typing import TextIO

from creader import interrupts
from creader.capture import Capture
from creader.commands.export_output import check_output, interrupted, library_name
from creader.errors import CommandError, path_error
from creader.export import export_capture, format_of, require
from creader.files import Output, complete_file
from creader.progress import byte_progress


def run(
    path: str | None,
    output: str,
    out: TextIO | None = None,
    *,
    streams: Collection[int] = (),
    force: bool = False,
    schema: str | None = None,
) -> int:
    if schema is not None:  # payloads as typed fields: creader.commands.export_schema
        from creader.commands import export_schema

        return export_schema.run(path, output, schema, out, streams=streams, force=force)
    out = out or sys.stdout
    if not output:
        raise CommandError("no output given (the path is empty)")
    extension = format_of(output)
    require(extension)
    target: Output | None = None
    try:
        with interrupts.raised(), Capture.open(path) as capture:
            check_output(output, capture)
            with complete_file(output, force) as target:
                with (
                    open(target.fd, "wb", closefd=False) as sink,
                    byte_progress(capture.size, f"export {extension[1:]}") as advance,
                ):
                    written, summary = export_capture(
                        capture, sink, extension, streams=streams, library=library_name(), progress=advance
                    )
    except interrupts.Interrupted as stop:
        raise CommandError(interrupted(stop, output, target), stop.status) from None
    except OSError as error:
        if error.filename is None and target is not None:
            raise path_error(output, error) from None
        raise
    filtered = f" of {summary.frames}" if streams else ""
    print(
        f"wrote {written}{filtered} frames ({summary.frames_with_rx} with rx_ns) to {output}; "
        f"bad chunks {summary.bad_chunks}, incomplete bytes {summary.incomplete_bytes}",
        file=out,
    )
    return 0
