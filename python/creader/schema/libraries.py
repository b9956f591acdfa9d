"""The optional libraries the payload kinds need, imported when first needed:
without one, a SchemaError says which extra brings it."""

from __future__ import annotations

import importlib
from types import ModuleType
from typing import Any

from creader.schema.errors import SchemaError

_INSTALL_HINT = "pip install 'kelpo-creader[schema]'"


def _need(module: str, package: str, what: str) -> ModuleType:
    try:
        return importlib.import_module(module)
    except ImportError:
        raise SchemaError(f"{what} needs {package}: {_INSTALL_HINT}") from None


def _pa() -> Any:
    return _need("pyarrow", "pyarrow", "decoding to Arrow")


def _pb(name: str) -> Any:
    return _need(f"google.protobuf.{name}", "protobuf", "protobuf payloads")
