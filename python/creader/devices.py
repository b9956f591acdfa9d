"""The CDC-ACM devices present: host side (/dev/ttyACM*, through pyserial's
port lister) and gadget side (/dev/ttyGS*, each with a USB state).

A gadget port's USB state is that of its own device controller where a bound
configfs gadget says which one it is on; otherwise it is the state the Reader's
watchdog follows. Either is read by the watchdog's rule (read_state_file).

Gadget ports and USB states are found under `root`, so that a test can stand a
fake /dev and /sys tree in for the real ones; pyserial's lister reads the real
ones only.
"""

from __future__ import annotations

import dataclasses
import glob
import importlib
import os
import re

HOST_PATTERN = re.compile(r"^/dev/ttyACM\d+$")
ANDROID_STATE = "/sys/class/android_usb/android0/state"
UDC_CLASS = "/sys/class/udc"
STATE_FILE_BYTES = 63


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
    """The host side's /dev/ttyACM* ports, in natural order. ImportError without pyserial."""
    # Untyped, so reached through import_module: no stubs package needed.
    list_ports = importlib.import_module("serial.tools.list_ports")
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


def read_state_file(path: str) -> str:
    """A USB state file read as the Reader's watchdog reads it: its first 63 bytes,
    trailing spaces and newlines removed (nothing else), ASCII a-z upper-cased;
    "" when it cannot be read. ("configured\\n" -> "CONFIGURED")"""
    try:
        with open(path, "rb") as f:
            data = f.read(STATE_FILE_BYTES)
    except OSError:
        return ""
    # bytes.upper() changes a-z only; the module decodes the state the same way.
    return data.rstrip(b" \n").upper().decode("utf-8", "replace")


def watchdog_usb_state(root: str = "") -> tuple[str | None, str]:
    """The USB state the Reader's watchdog follows and where it is read, by its rule:
    the android gadget's state file if it is not empty, else the first non-empty
    state of the device controllers under /sys/class/udc, in the order the directory
    lists them (not sorted), names beginning with "." skipped. (None, "") when none."""
    android = read_state_file(f"{root}{ANDROID_STATE}")
    if android:
        return "android0", android
    try:
        names = os.listdir(f"{root}{UDC_CLASS}")  # readdir order, as the watchdog sees it
    except OSError:
        return None, ""
    for name in names:
        if name.startswith("."):
            continue
        state = read_state_file(f"{root}{UDC_CLASS}/{name}/state")
        if state:
            return name, state
    return None, ""


def read_text(path: str) -> str:
    try:
        with open(path) as f:
            return f.read().strip()
    except (OSError, UnicodeDecodeError):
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


def gadget_ports(root: str = "") -> list[Port]:
    """The gadget side's /dev/ttyGS* ports, in natural order, each with its USB state."""
    devices = sorted(glob.glob(f"{root}/dev/ttyGS*"), key=natural_key)
    if not devices:
        return []
    mapped = gadget_udcs(root)
    followed = watchdog_usb_state(root)
    ports = []
    for device in devices:
        number = re.search(r"(\d+)$", device)
        udc: str | None = mapped.get(int(number.group(1))) if number else None
        if udc:
            state = read_state_file(f"{root}{UDC_CLASS}/{udc}/state")
        else:
            udc, state = followed
        name = device[len(root) :] if root else device
        description = "USB gadget serial port"
        ports.append(Port("gadget", name, description=description, udc=udc, usb_state=state or None))
    return ports
