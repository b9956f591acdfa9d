"""Tools around the _creader extension module.

    describe(frame)          one readable line for a frame
    list_devices()           the CDC-ACM ports present, host and gadget side
    find_device(serial_number=..., vid=..., pid=...)   the path of the one that matches

Beside these: creader.aio (asyncio, both ways), creader.testing (VirtualDevice,
a device for tests, and the pytest fixture `virtual_device`), creader.capture.
"""

from creader.devices import find_device, list_devices
from creader.frame_text import describe

__all__ = ["describe", "find_device", "list_devices"]
