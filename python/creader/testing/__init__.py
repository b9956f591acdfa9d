"""Testing an application without a device.

`VirtualDevice` is a serial device for tests: a pty that the test plays as the
board, at a path the application opens like /dev/ttyACM0, with unplug() and
replug(). Installed with the package, a pytest plugin offers it as the fixture
`virtual_device`:

    def test_the_app_answers_a_ping(virtual_device):
        with _creader.Reader(virtual_device.path) as reader:
            ...
"""

from creader.testing.virtual_device import VirtualDevice

__all__ = ["VirtualDevice"]
