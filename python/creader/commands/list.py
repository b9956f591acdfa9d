"""`creader list`: the CDC-ACM devices present, host and gadget side."""

from __future__ import annotations

import json
import sys
from typing import TextIO

from creader import devices
from creader.errors import CommandError


def format_port(port: devices.Port) -> str:
    details = [port.description] if port.description else []
    if port.vid is not None and port.pid is not None:
        details.append(f"{port.vid:04x}:{port.pid:04x}")
    if port.serial_number:
        details.append(f"serial {port.serial_number}")
    if port.location:
        details.append(f"at {port.location}")
    if port.side == "gadget":
        if not port.udc:
            details.append("no USB device controller")
        else:
            details.append(f"udc {port.udc} {port.usb_state}" if port.usb_state else f"udc {port.udc}")
    return f"{port.path:<14} {port.side:<7} " + ", ".join(details)


def run(as_json: bool, out: TextIO | None = None, *, root: str = "") -> int:
    out = out or sys.stdout
    try:
        host = devices.host_ports()
    except ImportError:
        raise CommandError("listing host ports needs pyserial: pip install pyserial") from None
    ports = host + devices.gadget_ports(root)
    if as_json:
        print(json.dumps([p.as_dict() for p in ports], indent=2), file=out)
    elif ports:
        for port in ports:
            print(format_port(port), file=out)
    else:
        print("no CDC-ACM devices found", file=out)
    return 0
