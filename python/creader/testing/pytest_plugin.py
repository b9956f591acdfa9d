"""The pytest plugin of creader (entry point `pytest11`): the fixture
`virtual_device`, a VirtualDevice plugged in for one test and closed after it.

pytest loads this module in every run of an environment where creader is
installed, so the device module (and the native module) is imported only when
a test asks for the fixture."""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING

import pytest

if TYPE_CHECKING:
    from creader.testing.virtual_device import VirtualDevice


@pytest.fixture
def virtual_device() -> Iterator[VirtualDevice]:
    """A VirtualDevice for this test: open `virtual_device.path` as the device,
    play the board with send(), write() and frames(). Closed after the test."""
    from creader.testing.virtual_device import VirtualDevice

    with VirtualDevice() as device:
        yield device
