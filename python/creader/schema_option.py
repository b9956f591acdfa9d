"""Which schema map a tool reads a capture with: the one `--schema` names, or,
for the shipped sample capture, the sample's own map (data/sample_capture.toml),
so that `decode`, `export` and `plot` show the sample's fields with no option.

    schemas = schema_for(capture_path, args.schema)   # a SchemaMap, or None
    text = args.schema or implicit_map(capture_path)  # as a --schema value: the sample's map, or None

A map that cannot be used is a CommandError of one line naming it. The
schema extra (protobuf, numpy, pyarrow) is imported only when a map is used;
without it the sample reads as bytes, as before, unless `needed` says the
command cannot do without its map.
"""

from __future__ import annotations

import importlib.util
import pathlib
from importlib import resources
from typing import TYPE_CHECKING

from creader.errors import CommandError

if TYPE_CHECKING:
    from creader.schema import SchemaMap

SAMPLE_MAP = "sample_capture.toml"


def sample_map_path() -> pathlib.Path:
    """The shipped sample capture's schema map."""
    return pathlib.Path(str(resources.files("creader") / "data" / SAMPLE_MAP))


def schema_for(capture: str | None, argument: str | None, *, needed: bool = False) -> SchemaMap | None:
    """The map `argument` (a --schema value) names; else the sample's map when
    `capture` is None (the shipped sample); else None."""
    if argument is None and capture is not None:
        return None
    implicit = argument is None and not needed
    try:
        from creader import schema
    except ImportError as error:  # numpy, which the schema module needs, is missing
        if implicit:
            return None  # the sample reads as bytes, as it always did
        raise CommandError(
            f"schema maps need the schema extra ({error.name} is missing): pip install 'kelpo-creader[schema]'"
        ) from None
    try:
        if argument is None:
            return schema.load(sample_map_path())
        if not argument:
            raise CommandError("--schema: no map given (the path is empty)")
        return schema.from_argument(argument)
    except schema.SchemaError as error:
        if implicit:
            return None  # the extra is only partly there (no protobuf): the sample stays bytes
        raise CommandError(str(error)) from None


def implicit_map(capture: str | None) -> str | None:
    """The sample's map as a --schema value when `capture` is the shipped
    sample and the whole schema extra is there (pyarrow too, which typed
    exports need); else None, and the sample is read as bytes."""
    if capture is not None or importlib.util.find_spec("pyarrow") is None:
        return None
    return str(sample_map_path()) if schema_for(None, None) is not None else None
