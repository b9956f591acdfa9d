"""`creader export`: a capture written out as MCAP, Parquet or CSV (by the
output's extension), for the tools that open those; see creader.export.

An export that fails or is interrupted leaves no output file behind.
"""

from __future__ import annotations

import os
import stat
import sys
from collections.abc import Collection
from importlib import metadata
from typing import TextIO

from creader.capture import Capture
from creader.errors import CommandError, path_error
from creader.export import export_capture, format_of, require
from creader.files import create_file
from creader.progress import byte_progress


def library_name() -> str:
    try:
        return f"creader {metadata.version('kelpo-creader')}"
    except metadata.PackageNotFoundError:
        return "creader"


def create_output(path: str, force: bool, capture: Capture) -> tuple[int, bool]:
    """The output opened for writing, and whether it is a regular file of
    ours to remove should the export not finish."""
    if not path:
        raise CommandError("no output given (the path is empty)")
    try:
        same = os.path.samefile(path, capture.name)
    except OSError:
        same = False
    if same:
        raise CommandError(f"{path}: is the capture being exported")
    fd = create_file(path, force)
    return fd, stat.S_ISREG(os.fstat(fd).st_mode)


def run(
    path: str | None,
    output: str,
    out: TextIO | None = None,
    *,
    streams: Collection[int] = (),
    force: bool = False,
) -> int:
    out = out or sys.stdout
    extension = format_of(output)
    require(extension)
    with Capture.open(path) as capture:
        fd, removable = create_output(output, force, capture)
        try:
            with open(fd, "wb") as sink, byte_progress(capture.size, f"export {extension[1:]}") as advance:
                written, summary = export_capture(
                    capture, sink, extension, streams=streams, library=library_name(), progress=advance
                )
        except BaseException as error:
            if removable:
                os.unlink(output)
            if isinstance(error, OSError) and error.filename is None:
                raise path_error(output, error) from None
            raise
    filtered = f" of {summary.frames}" if streams else ""
    print(
        f"wrote {written}{filtered} frames ({summary.frames_with_rx} with rx_ns) to {output}; "
        f"bad chunks {summary.bad_chunks}, incomplete bytes {summary.incomplete_bytes}",
        file=out,
    )
    return 0
