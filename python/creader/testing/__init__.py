"""Testing an application without a device.

`VirtualDevice` is a serial device for tests: a pty that the test plays as the
board, at a path the application opens like /dev/ttyACM0, with unplug() and
replug(). Installed with the package, a pytest plugin offers it as the fixture
`virtual_device`:

    def test_the_app_answers_a_ping(virtual_device):
        with _creader.Reader(virtual_device.path) as reader:
            ...

The plugin lives in this package and pytest imports it in every run where
creader is installed, so this package imports the device (and with it the
native module) only when `VirtualDevice` is first asked for.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from creader.testing.virtual_device import VirtualDevice

__all__ = ["VirtualDevice"]


def __getattr__(name: str) -> object:
    if name == "VirtualDevice":
        return importlib.import_module("creader.testing.virtual_device").VirtualDevice
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
