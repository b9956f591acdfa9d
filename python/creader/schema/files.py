"""The files a map names (descriptor sets, .protos, decoder modules):
refused unless they are regular files."""

from __future__ import annotations

import pathlib
import stat

from creader.schema.errors import SchemaError, _one_line


def _regular_file(path: pathlib.Path, what: str, source: str) -> None:
    """Refuses what is not a regular file: a FIFO or a device would be read
    forever, or wait for a writer that never comes."""
    try:
        mode = path.stat().st_mode
    except OSError as e:
        raise SchemaError(f"{source}: {what}{path}: {e.strerror or _one_line(e)}") from None
    if not stat.S_ISREG(mode):
        raise SchemaError(f"{source}: {what}{path}: not a regular file")
