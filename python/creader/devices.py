"""The CDC-ACM devices present: host side (/dev/ttyACM*, through pyserial's
port lister) and gadget side (/dev/ttyGS*, each with a USB state).

    for port in list_devices():
        print(port.path, port.side, port.serial_number)
    path = find_device(serial_number="E6614103E7")   # /dev/serial/by-id/... where there is one

A gadget port's USB state is that of its own device controller where a bound
configfs gadget says which one it is on; otherwise it is the state the Reader's
watchdog follows. Either is read by the watchdog's own rule, which the module
holds (_creader._usb_state).

Gadget ports and USB states are found under `root`, so that a test can stand a
fake /dev and /sys tree in for the real ones; pyserial's lister reads the real
ones only.
"""

from __future__ import annotations

import dataclasses
import glob
import importlib
import operator
import os
import re
from collections.abc import Iterable

HOST_PATTERN = re.compile(r"^/dev/ttyACM\d+$")
BY_ID_DIR = "/dev/serial/by-id"


@dataclasses.dataclass
class Port:
    """One CDC-ACM port: `path` (/dev/ttyACM0, /dev/ttyGS0), `side` ("host" or
    "gadget"), and what is known of it: the USB ids, serial number and
    description of a host port (from pyserial), the device controller and USB
    state of a gadget port. Fields that are not known are None."""

    side: str  # "host" or "gadget"
    path: str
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
        """The fields, those that are None left out; what `creader list --json` prints.
        "device" repeats "path", the name the key had before, for scripts that read it."""
        fields = dataclasses.asdict(self)
        keep = ("side", "path", "description")
        shown = {k: v for k, v in fields.items() if k in keep or v is not None}
        shown["device"] = self.path
        return shown


def list_devices() -> list[Port]:
    """Every CDC-ACM port present: the host side's /dev/ttyACM* (pyserial's port
    lister), then the gadget side's /dev/ttyGS* with their USB state. ImportError
    without pyserial."""
    return host_ports() + gadget_ports()


def find_device(*, serial_number: str | None = None, vid: int | None = None, pid: int | None = None) -> str:
    """The path of the one host-side CDC-ACM device with the given serial number,
    USB vendor id and product id (those given; none given: the only device present).
    A stable /dev/serial/by-id/... name is preferred to /dev/ttyACM*, which can move
    when devices are plugged in again. LookupError, naming the candidates, when no
    device or more than one matches."""
    return pick_device(host_ports(), serial_number=serial_number, vid=vid, pid=pid)


def pick_device(
    ports: Iterable[Port],
    *,
    serial_number: str | None = None,
    vid: int | None = None,
    pid: int | None = None,
    by_id_dir: str = BY_ID_DIR,
) -> str:
    """find_device over a given listing; its stable names are looked for in `by_id_dir`."""
    if serial_number is not None and not isinstance(serial_number, str):
        raise TypeError(f"serial_number must be a str, not {type(serial_number).__name__}")
    wanted: dict[str, str | int] = {}
    if serial_number is not None:
        wanted["serial_number"] = serial_number
    for name, value in (("vid", vid), ("pid", pid)):
        if value is not None:
            wanted[name] = operator.index(value)  # a float or a hex string is refused
    candidates = [p for p in ports if p.side == "host"]
    matches = [p for p in candidates if all(getattr(p, name) == value for name, value in wanted.items())]
    if len(matches) == 1:
        return stable_path(matches[0].path, by_id_dir)
    asked = " and ".join(_describe_criterion(name, value) for name, value in wanted.items())
    if not candidates:
        raise LookupError(f"no CDC-ACM device{' with ' + asked if asked else ''}: none is present")
    listed = "; ".join(_describe_port(p) for p in (matches or candidates))
    if not matches:
        raise LookupError(f"no CDC-ACM device with {asked}; present: {listed}")
    which = f" with {asked}" if asked else ""
    raise LookupError(
        f"{len(matches)} CDC-ACM devices{which}: {listed}; give serial_number, vid or pid to choose one"
    )


def stable_path(path: str, by_id_dir: str = BY_ID_DIR) -> str:
    """The name in `by_id_dir` (udev's /dev/serial/by-id) that leads to `path`, which
    stays the same when the device is plugged in again; `path` itself when there is
    none."""
    try:
        names = sorted(os.listdir(by_id_dir))
    except OSError:
        return path
    target = os.path.realpath(path)
    for name in names:
        link = os.path.join(by_id_dir, name)
        if os.path.realpath(link) == target:
            return link
    return path


def _describe_criterion(name: str, value: str | int) -> str:
    if name == "serial_number":
        return f"serial number {value!r}"
    return f"{name} 0x{value:04x}"


def _describe_port(port: Port) -> str:
    details = []
    if port.vid is not None and port.pid is not None:
        details.append(f"{port.vid:04x}:{port.pid:04x}")
    details.append(f"serial {port.serial_number!r}" if port.serial_number else "no serial number")
    return f"{port.path} ({', '.join(details)})"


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
    return sorted(ports, key=lambda p: natural_key(p.path))


def natural_key(path: str) -> tuple[int | str, ...]:
    return tuple(int(part) if part.isdigit() else part for part in re.split(r"(\d+)", path))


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
    # The module is imported when asked for, as creader imports it: on first use.
    import _creader

    mapped = gadget_udcs(root)
    followed = _creader._usb_state(root)
    ports = []
    for device in devices:
        number = re.search(r"(\d+)$", device)
        udc: str | None = mapped.get(int(number.group(1))) if number else None
        if udc:
            state = _creader._usb_state(root, udc)[1]
        else:
            udc, state = followed
        name = device[len(root) :] if root else device
        description = "USB gadget serial port"
        ports.append(Port("gadget", name, description=description, udc=udc, usb_state=state or None))
    return ports
