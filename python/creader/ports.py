"""The CDC-ACM devices present: host side (/dev/ttyACM*, through pyserial's
port lister) and gadget side (/dev/ttyGS*, with the state of the USB device
controller behind each).

Gadget ports are found under `root` so that a test can stand a fake /dev and
/sys tree in for the real ones; pyserial's lister reads the real ones only.
"""

from __future__ import annotations

import dataclasses
import glob
import importlib
import json
import os
import re
import sys
from typing import TextIO

from creader.errors import CommandError

HOST_PATTERN = re.compile(r"^/dev/ttyACM\d+$")


@dataclasses.dataclass
class Port:
    side: str  # "host" or "gadget"
    device: str
    description: str = ""
    vid: int | None = None
    pid: int | None = None
    serial_number: str | None = None
    manufacturer: str | None = None
    product: str | None = None
    location: str | None = None
    udc: str | None = None
    usb_state: str | None = None

    def as_dict(self) -> dict[str, object]:
        fields = dataclasses.asdict(self)
        keep = ("side", "device", "description")
        return {k: v for k, v in fields.items() if k in keep or v is not None}


def host_ports() -> list[Port]:
    try:
        # Untyped, so reached through import_module: no stubs package needed.
        list_ports = importlib.import_module("serial.tools.list_ports")
    except ImportError:
        raise CommandError("listing host ports needs pyserial: pip install pyserial") from None
    ports = []
    for info in list_ports.comports():
        if not HOST_PATTERN.match(info.device):
            continue
        ports.append(
            Port(
                "host",
                info.device,
                description=info.description or "",
                vid=info.vid,
                pid=info.pid,
                serial_number=info.serial_number,
                manufacturer=info.manufacturer,
                product=info.product,
                location=info.location,
            )
        )
    return sorted(ports, key=lambda p: natural_key(p.device))


def natural_key(path: str) -> tuple[int | str, ...]:
    return tuple(int(part) if part.isdigit() else part for part in re.split(r"(\d+)", path))


def read_text(path: str) -> str:
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ""


def gadget_udcs(root: str) -> dict[int, str]:
    """ttyGS port number -> UDC name, from the configfs gadgets that are bound."""
    udcs = {}
    for gadget in glob.glob(f"{root}/sys/kernel/config/usb_gadget/*"):
        udc = read_text(f"{gadget}/UDC")
        if not udc:
            continue
        for function in glob.glob(f"{gadget}/functions/acm.*") + glob.glob(f"{gadget}/functions/gser.*"):
            port = read_text(f"{function}/port_num")
            if port.isdigit():
                udcs[int(port)] = udc
    return udcs


def first_udc_with_state(root: str) -> tuple[str | None, str | None]:
    """The controller state the Reader's watchdog follows when nothing says which UDC a port is on."""
    android = read_text(f"{root}/sys/class/android_usb/android0/state")
    if android:
        return "android0", android
    for path in sorted(glob.glob(f"{root}/sys/class/udc/*/state")):
        state = read_text(path)
        if state:
            return os.path.basename(os.path.dirname(path)), state
    return None, None


def gadget_ports(root: str = "") -> list[Port]:
    devices = sorted(glob.glob(f"{root}/dev/ttyGS*"), key=natural_key)
    if not devices:
        return []
    mapped = gadget_udcs(root)
    fallback = first_udc_with_state(root)
    ports = []
    for device in devices:
        number = re.search(r"(\d+)$", device)
        udc = mapped.get(int(number.group(1))) if number else None
        if udc:
            state = read_text(f"{root}/sys/class/udc/{udc}/state") or None
        else:
            udc, state = fallback
        name = device[len(root) :] if root else device
        ports.append(Port("gadget", name, description="USB gadget serial port", udc=udc, usb_state=state))
    return ports


def format_port(port: Port) -> str:
    details = [port.description] if port.description else []
    if port.vid is not None and port.pid is not None:
        details.append(f"{port.vid:04x}:{port.pid:04x}")
    if port.serial_number:
        details.append(f"serial {port.serial_number}")
    if port.location:
        details.append(f"at {port.location}")
    if port.side == "gadget":
        details.append(f"udc {port.udc} {port.usb_state}" if port.udc else "no USB device controller")
    return f"{port.device:<14} {port.side:<7} " + ", ".join(details)


def run(as_json: bool, out: TextIO | None = None, *, root: str = "") -> int:
    out = out or sys.stdout
    ports = host_ports() + gadget_ports(root)
    if as_json:
        print(json.dumps([p.as_dict() for p in ports], indent=2), file=out)
    elif ports:
        for port in ports:
            print(format_port(port), file=out)
    else:
        print("no CDC-ACM devices found", file=out)
    return 0
