"""The Python payload type: a module:function decoder, its stdout sent to
stderr, its result checked once into plain data, and its rows' Arrow types."""

from __future__ import annotations

import importlib
import importlib.util
import pathlib
import sys
from collections.abc import Callable, Mapping
from typing import Any

from creader.schema.errors import PayloadError, SchemaError, _one_line
from creader.schema.files import _regular_file
from creader.schema.payload import Kind, _Payload

# How deep a Python decoder's result may nest (mappings and lists within each
# other), as the native decoder takes messages within messages; and how many
# values it may hold, so that a result shared with itself cannot grow past
# what the payload could mean.
MAX_DECODER_NESTING = 32
MAX_DECODER_VALUES = 1 << 22


class _Python(_Payload):
    kind: Kind = "python"

    def __init__(self, function: Callable[[bytes], Any], type_name: str):
        self.function = function
        self.type_name = type_name

    def decode(self, payload: Any) -> dict[str, Any]:
        with _decoder_output():
            return self.decode_quietly(payload)

    def decode_quietly(self, payload: Any) -> dict[str, Any]:
        """decode, with the caller having sent the decoder's stdout aside."""
        try:
            value = self.function(bytes(payload))
        except KeyboardInterrupt:
            raise
        except BaseException as e:  # SystemExit too: the payload's fault, not the end of the program
            raise PayloadError(-1, f"decoder raised {type(e).__name__}") from e
        if not isinstance(value, Mapping):
            raise PayloadError(-1, f"decoder returned {type(value).__name__}, not a mapping")
        return _plain(value)

    def to_mapping(self, value: Any) -> dict[str, Any]:
        return dict(value)


class _decoder_output:
    """While a user's decoder runs (or its module is imported), what it prints
    goes to stderr: stdout carries the tool's own output (JSON lines, a table),
    which a stray print() would corrupt. Writes to file descriptor 1 itself
    are beyond this."""

    def __enter__(self) -> None:
        self._saved = sys.stdout
        sys.stdout = sys.stderr

    def __exit__(self, *_: object) -> None:
        sys.stdout = self._saved


class _Plain:
    """A Python decoder's result as plain data, checked in one pass before
    Arrow or JSON sees it: mappings as dicts with str keys, lists and tuples
    as lists, other values as they are. A result that holds itself, nests past
    MAX_DECODER_NESTING or holds over MAX_DECODER_VALUES values is refused
    (PayloadError): Arrow would crash on the first and take memory quadratic
    in the depth on the second."""

    def __init__(self) -> None:
        self.values = 0
        self.open: set[int] = set()  # the containers being converted: one met again holds itself

    def convert(self, value: Any, depth: int) -> Any:
        self.values += 1
        if self.values > MAX_DECODER_VALUES:
            raise PayloadError(-1, f"decoder returned over {MAX_DECODER_VALUES} values")
        is_mapping = isinstance(value, Mapping)
        if not is_mapping and not isinstance(value, list | tuple):
            return value
        if depth >= MAX_DECODER_NESTING:
            raise PayloadError(-1, f"decoder returned values nested over {MAX_DECODER_NESTING} deep")
        key = id(value)
        if key in self.open:
            raise PayloadError(-1, "decoder returned a value that holds itself")
        self.open.add(key)
        try:
            if is_mapping:
                out: dict[str, Any] = {}
                for k, v in value.items():
                    if not isinstance(k, str):
                        raise PayloadError(-1, "decoder returned a mapping with keys that are not strings")
                    out[k] = self.convert(v, depth + 1)
                return out
            return [self.convert(v, depth + 1) for v in value]
        finally:
            self.open.discard(key)


def _plain(value: Mapping[Any, Any]) -> dict[str, Any]:
    try:
        out: dict[str, Any] = _Plain().convert(value, 0)
    except PayloadError:
        raise
    except Exception as e:  # a mapping whose items() raised
        raise PayloadError(-1, f"decoder returned a mapping that raised {type(e).__name__}") from e
    return out


def _python_decoder(target: str, base: pathlib.Path, where: str) -> _Python:
    module_name, sep, function_name = target.rpartition(":")
    if not sep or not module_name or not function_name.isidentifier():
        raise SchemaError(f"{where}: python decoder {target!r} is not module:function")
    try:
        if module_name.endswith(".py"):
            path = base / module_name
            _regular_file(path, "python decoder file ", where)
            loader = importlib.util.spec_from_file_location(f"creader_schema_{path.stem}", path)
            if loader is None or loader.loader is None:
                raise SchemaError(f"{where}: python decoder file {path} cannot be imported")
            module = importlib.util.module_from_spec(loader)
            with _decoder_output():
                loader.loader.exec_module(module)
        else:
            with _decoder_output():
                module = importlib.import_module(module_name)
    except (SchemaError, KeyboardInterrupt):
        raise
    except BaseException as e:  # SystemExit too: a module that exits is a bad decoder, not the tool's end
        raise SchemaError(f"{where}: importing {module_name}: {type(e).__name__}: {_one_line(e)}") from None
    function = getattr(module, function_name, None)
    if not callable(function):
        raise SchemaError(f"{where}: {module_name} has no function {function_name!r}")
    return _Python(function, target)


def _typed_by_first(pa: Any, rows: list[dict[str, Any]]) -> tuple[Any, list[bool]]:
    """The rows that fit the types of the first row Arrow can hold, widened
    by each later row that agrees with them (a value null in the first row
    takes its type from a later one)."""
    type_: Any = None
    for row in rows:
        try:
            row_type = pa.array([row]).type
        except (pa.ArrowException, TypeError, ValueError, OverflowError):
            continue
        try:
            type_ = row_type if type_ is None else pa.struct(list(pa.unify_schemas(
                [pa.schema(list(type_)), pa.schema(list(row_type))], promote_options="permissive"
            )))
        except (pa.ArrowException, TypeError, ValueError):
            pass
    ok: list[bool] = []
    kept: list[dict[str, Any]] = []
    for row in rows:
        try:
            pa.array([row], type_)
        except (pa.ArrowException, TypeError, ValueError, OverflowError):
            ok.append(False)
            continue
        ok.append(True)
        kept.append(row)
    return pa.array(kept, type_ if type_ is not None else pa.struct([])), ok
