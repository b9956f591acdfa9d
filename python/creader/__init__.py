"""Tools around the _creader extension module.

    describe(frame)          one readable line for a frame
    list_devices()           the CDC-ACM ports present, host and gadget side
    find_device(serial_number=..., vid=..., pid=...)   the path of the one that matches

The module's own names are here too (Reader, Frame, FrameColumns, FrameIterator,
Deframer, deframe, deframe_columns, encode), so `from creader import Reader`
works; they load the native module on first use, not on `import creader`.
__version__ is the installed package's version.

Beside these: creader.aio (asyncio, both ways), creader.testing (VirtualDevice,
a device for tests, and the pytest fixture `virtual_device`), creader.capture.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from creader.devices import find_device, list_devices
from creader.frame_text import describe

if TYPE_CHECKING:
    from _creader import (
        Deframer as Deframer,
        Frame as Frame,
        FrameColumns as FrameColumns,
        FrameIterator as FrameIterator,
        Reader as Reader,
        deframe as deframe,
        deframe_columns as deframe_columns,
        encode as encode,
    )

    __version__: str

# The native module's public names, taken from it on first use: importing
# creader stays light (the pytest plugin, `creader list`, `creader --version`).
_NATIVE = frozenset(
    {"Deframer", "Frame", "FrameColumns", "FrameIterator", "Reader", "deframe", "deframe_columns", "encode"}
)

__all__ = [
    "Deframer",
    "Frame",
    "FrameColumns",
    "FrameIterator",
    "Reader",
    "__version__",
    "deframe",
    "deframe_columns",
    "describe",
    "encode",
    "find_device",
    "list_devices",
]


def _version() -> str:
    """The installed package's version, as `creader --version` prints it; from a
    source tree that is not installed, the version the native module was built as."""
    from importlib import metadata

    try:
        return metadata.version("kelpo-creader")
    except metadata.PackageNotFoundError:
        pass
    try:
        native = importlib.import_module("_creader")
    except ImportError:
        return "unknown (not installed)"
    return str(native.__version__)


def __getattr__(name: str) -> Any:
    if name in _NATIVE:
        value = getattr(importlib.import_module("_creader"), name)
    elif name == "__version__":
        value = _version()
    else:
        raise AttributeError(f"module 'creader' has no attribute {name!r}")
    globals()[name] = value  # looked up once
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
