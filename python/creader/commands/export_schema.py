"""`creader export --schema MAP`: a capture's payloads as typed fields (see
creader.schema_export). OUT's extension names the format: .parquet and .csv
make OUT a directory of a file per stream, .mcap one file.

Complete or nothing as every export: the directory is filled under a hidden
name beside OUT and takes OUT's name only once whole (an earlier export at
OUT, with --force, is replaced in one exchange); the MCAP file as
commands.export writes it.
"""

from __future__ import annotations

import errno
import importlib
import resource
import sys
from collections.abc import Collection
from typing import TYPE_CHECKING, TextIO

from creader import interrupts
from creader.capture import Capture, capture_name
from creader.commands.export_output import check_output, interrupted, library_name
from creader.errors import CommandError, path_error
from creader.export import format_of, require
from creader.files import DirectoryOutput, Output, complete_directory, complete_file
from creader.progress import byte_progress
from creader.schema_export import MANIFEST, Exported, export_with_schema

if TYPE_CHECKING:
    from creader.schema import SchemaMap

SHOWN_REASONS = 3
SCHEMA_EXTRA = "pip install 'kelpo-creader[schema]'"
SPARE_FILES = 64  # descriptors beside the export's own: the capture, standard streams, libraries'


def load_map(text: str) -> SchemaMap:
    """The map --schema names, or one line for what is wrong with it."""
    try:
        from creader import schema
    except ImportError as error:  # numpy, which creader.schema is built on
        raise CommandError(f"--schema needs {error.name}: {SCHEMA_EXTRA}") from None
    if not text:
        raise CommandError("--schema: no map given (the path is empty)")
    try:
        return schema.from_argument(text)
    except schema.SchemaError as error:
        raise CommandError(str(error)) from None


def run(
    path: str | None,
    output: str,
    schema_text: str,
    out: TextIO | None = None,
    *,
    streams: Collection[int] = (),
    force: bool = False,
) -> int:
    out = out or sys.stdout
    if not output:
        raise CommandError("no output given (the path is empty)")
    extension = format_of(output.rstrip("/") or output)
    require(extension)
    try:
        importlib.import_module("pyarrow")
    except ImportError:
        raise CommandError(f"export with --schema needs pyarrow: {SCHEMA_EXTRA}") from None
    schemas = load_map(schema_text)
    if extension != ".mcap":
        allow_open_files(len(schemas) + SPARE_FILES)
    target: Output | DirectoryOutput | None = None
    try:
        with interrupts.raised(), Capture.open(path) as capture:
            check_output(output, capture)
            with byte_progress(capture.size, f"export {extension[1:]}") as advance:
                if extension == ".mcap":
                    with complete_file(output, force) as target, open(target.fd, "wb", closefd=False) as sink:
                        done = export_with_schema(
                            capture, sink, extension, schemas, streams=streams,
                            library=library_name(), progress=advance,
                        )
                else:
                    with complete_directory(output, force, MANIFEST) as target:
                        done = export_with_schema(
                            capture, target.path, extension, schemas, streams=streams,
                            library=library_name(), progress=advance,
                        )
    except interrupts.Interrupted as stop:
        if isinstance(target, DirectoryOutput):
            left = f"{output} was written" if target.published else f"{output} not written"
            raise CommandError(f"export interrupted by {stop.name}: {left}", stop.status) from None
        raise CommandError(interrupted(stop, output, target), stop.status) from None
    except OSError as error:
        if error.filename is not None and error.filename in (path, capture_name(path)):
            raise  # the capture's, named by it
        if error.errno == errno.EMFILE and extension != ".mcap":
            limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
            raise CommandError(
                f"{output}: too many open files: a stream's file stays open once written to, and the map has "
                f"{len(schemas)} streams; the limit of open files is {limit} (raise it with ulimit -n)"
            ) from None
        raise path_error(output, error) from None
    report(done, output, extension, streams, out)
    return 0


def allow_open_files(count: int) -> None:
    """Lets this process hold `count` files open, as far as its hard limit allows:
    a directory export keeps a file open per stream it has written to."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY or soft >= count:
        return
    wanted = count if hard == resource.RLIM_INFINITY else min(count, hard)
    if wanted > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def report(done: Exported, output: str, extension: str, streams: Collection[int], out: TextIO) -> None:
    summary = done.summary
    filtered = f" of {summary.frames}" if streams else ""
    lines = [
        (
            f"wrote {done.written}{filtered} frames ({summary.frames_with_rx} with rx_ns) to {output}; "
            f"bad chunks {summary.bad_chunks}, incomplete bytes {summary.incomplete_bytes}"
        )
    ]

    def where(file: str) -> str:
        return f"topic {file}" if extension == ".mcap" else f"{output.rstrip('/')}/{file}"

    # In MCAP an undecodable payload goes on creader/undecodable, not its topic;
    # in a file per stream it is a row of its own.
    unit = "messages" if extension == ".mcap" else "rows"
    for sid, result in sorted(done.streams.items()):
        bad = sum(result.undecodable.values())
        common = result.undecodable.most_common()
        reasons = "; ".join(f"{reason}: {n}" for reason, n in common[:SHOWN_REASONS])
        if len(common) > SHOWN_REASONS:  # every reason is in the manifest
            reasons += f"; reasons of {len(common) - SHOWN_REASONS} more kinds"
        undecodable = f", {bad} undecodable ({reasons})" if bad else ""
        lines.append(
            f"  stream {sid} {result.stream.name} ({result.stream.type_name}): {result.rows} {unit}"
            f"{undecodable} -> {where(result.file)}"
        )
    if done.unmapped_rows or extension != ".mcap":
        unmapped = f" -> {where(done.unmapped_file)}" if done.unmapped_file else ""
        lines.append(f"  streams not in the map: {done.unmapped_rows} frames{unmapped}")
    print("\n".join(lines), file=out)
    if done.absent:
        names = ", ".join(f"{sid} ({done.streams[sid].stream.name})" for sid in done.absent)
        print(f"creader: note: the map names streams the capture lacks: {names}", file=sys.stderr)
