"""The pytest plugin of creader (entry point `pytest11`): the fixture
`virtual_device`, a VirtualDevice plugged in for one test and closed after it.

pytest loads this module in every run of an environment where creader is
installed, so it imports nothing native: the device module (and the native
module) is imported only when a test asks for the fixture. Where the native
module cannot be loaded, only the tests that use the fixture fail, each with
one line that says why."""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING

import pytest

if TYPE_CHECKING:
    from creader.testing.virtual_device import VirtualDevice


@pytest.fixture
def virtual_device() -> Iterator[VirtualDevice]:
    """A VirtualDevice for this test: open `virtual_device.path` as the device,
    play the board with send(), write() and frames(). Closed after the test (by
    the process that made it: a forked child leaves it alone)."""
    try:
        from creader.testing.virtual_device import VirtualDevice
    except ImportError as error:
        pytest.fail(
            f"the fixture virtual_device needs creader's native module _creader, which cannot be loaded: {error}",
            pytrace=False,
        )
    with VirtualDevice() as device:
        yield device
