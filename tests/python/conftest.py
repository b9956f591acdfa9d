import pathlib
import sys

import pytest

# The reference codec lives beside the tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import _creader  # noqa: E402
from ptys import PtyDevice  # noqa: E402


@pytest.fixture
def device():
    """A pty standing in for the device; the test plays the peer on its master."""
    dev = PtyDevice()
    yield dev
    dev.close()


@pytest.fixture
def reader(device):
    """A started Reader on `device`, stopped afterwards."""
    with _creader.Reader(device.path, max_depth=4096) as r:
        yield r
