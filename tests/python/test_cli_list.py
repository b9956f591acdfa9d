"""Listing the CDC-ACM devices present."""

import glob
import io
import json
import os
import subprocess
import sys

import pytest

from creader import devices
from creader.commands import list as list_command


def test_this_machine_lists_what_it_has():
    if glob.glob("/dev/ttyACM*") or glob.glob("/dev/ttyGS*"):
        pytest.skip("this machine has CDC-ACM devices")
    for args, want in [(["list"], "no CDC-ACM devices found\n"), (["list", "--json"], "[]\n")]:
        result = subprocess.run([sys.executable, "-m", "creader", *args], capture_output=True, text=True)
        assert (result.returncode, result.stdout, result.stderr) == (0, want, "")


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def test_gadget_ports_carry_the_state_of_their_controller(tmp_path):
    for name in ["ttyGS0", "ttyGS1", "ttyGS10"]:
        write(tmp_path / "dev" / name, "")
    # ttyGS1 belongs to a bound configfs gadget and shows its own controller's
    # state; the others are not mapped and get the state the Reader's watchdog
    # follows (here the android gadget's, which it reads first). Every state is
    # read by the watchdog's rule: upper case, trailing blanks dropped.
    gadget = tmp_path / "sys/kernel/config/usb_gadget/g1"
    write(gadget / "UDC", "dummy_udc.1\n")
    write(gadget / "functions/acm.usb0/port_num", "1\n")
    write(tmp_path / "sys/kernel/config/usb_gadget/unbound/UDC", "\n")
    write(tmp_path / "sys/kernel/config/usb_gadget/unbound/functions/acm.usb0/port_num", "0\n")
    write(tmp_path / "sys/class/udc/dummy_udc.0/state", "not attached\n")
    write(tmp_path / "sys/class/udc/dummy_udc.1/state", "configured\n")
    write(tmp_path / "sys/class/android_usb/android0/state", "suspended \n")

    found = [(p.path, p.udc, p.usb_state) for p in devices.gadget_ports(str(tmp_path))]
    assert found == [
        ("/dev/ttyGS0", "android0", "SUSPENDED"),
        ("/dev/ttyGS1", "dummy_udc.1", "CONFIGURED"),
        ("/dev/ttyGS10", "android0", "SUSPENDED"),
    ]

    out = io.StringIO()
    assert list_command.run(True, out, root=str(tmp_path)) == 0
    assert json.loads(out.getvalue())[1] == {
        "side": "gadget",
        "path": "/dev/ttyGS1",
        "device": "/dev/ttyGS1",  # the key's old name, kept for scripts
        "description": "USB gadget serial port",
        "udc": "dummy_udc.1",
        "usb_state": "CONFIGURED",
    }


# The watchdog's rule (SerialEndpoint::ReadUsbStateAt), case by case: files to
# write under the root (None: a directory), then (controller, state) wanted.
ANDROID = "sys/class/android_usb/android0/state"


def udc(name: str) -> str:
    return f"sys/class/udc/{name}/state"


USB_STATE_CASES = {
    "no sysfs": ({}, (None, "")),
    "an empty controller class": ({"sys/class/udc/": None}, (None, "")),
    "upper case, trailing newline": ({ANDROID: "configured\n"}, ("android0", "CONFIGURED")),
    "a leading space stays": ({ANDROID: " configured\n"}, ("android0", " CONFIGURED")),
    "trailing spaces and newlines go": ({ANDROID: "not attached \n\n"}, ("android0", "NOT ATTACHED")),
    "a trailing tab stays": ({ANDROID: "Default\t\n"}, ("android0", "DEFAULT\t")),
    "only a-z change case": ({ANDROID: "\u00e9tat-1\n"}, ("android0", "\u00e9TAT-1")),
    "63 bytes at most": ({ANDROID: "x" * 100}, ("android0", "X" * 63)),
    "blank is no state": ({ANDROID: " \n"}, (None, "")),
    "android first": ({ANDROID: "configured\n", udc("a.0"): "suspended\n"}, ("android0", "CONFIGURED")),
    "an empty android state falls back to the controllers": (
        {ANDROID: "\n", udc("a.0"): "suspended\n"},
        ("a.0", "SUSPENDED"),
    ),
    "dot entries are skipped": (
        {udc(".hidden"): "suspended\n", udc("dummy_udc.0"): "configured\n"},
        ("dummy_udc.0", "CONFIGURED"),
    ),
    "empty and missing states are passed over": (
        {udc("a.0"): "\n", udc("b.0"): "suspended\n", "sys/class/udc/c.0/": None},
        ("b.0", "SUSPENDED"),
    ),
    "a state that is a directory is passed over": (
        {udc("a.0") + "/": None, udc("b.0"): "configured\n"},
        ("b.0", "CONFIGURED"),
    ),
}


@pytest.mark.parametrize("files, want", USB_STATE_CASES.values(), ids=USB_STATE_CASES.keys())
def test_usb_state_is_read_by_the_watchdogs_rule(tmp_path, files, want):
    for relative, text in files.items():
        if text is None:
            (tmp_path / relative).mkdir(parents=True)
        else:
            write(tmp_path / relative, text)
    assert devices.watchdog_usb_state(str(tmp_path)) == want


def test_controllers_are_taken_in_the_order_listed_not_sorted(tmp_path):
    names = [f"udc.{n}" for n in range(8)]
    for name in names:
        (tmp_path / "sys/class/udc" / name).mkdir(parents=True)
    listed = os.listdir(tmp_path / "sys/class/udc")  # readdir's order, as the watchdog sees it
    inverted = [(a, b) for i, a in enumerate(listed) for b in listed[i + 1 :] if b < a]
    if not inverted:
        pytest.skip("this file system lists the directory sorted: the order cannot be told apart")
    first, sorts_first = inverted[0]
    for name in names:
        write(tmp_path / udc(name), "\n")
    write(tmp_path / udc(first), "configured\n")
    write(tmp_path / udc(sorts_first), "suspended\n")
    assert devices.watchdog_usb_state(str(tmp_path)) == (first, "CONFIGURED")


def test_gadget_ports_without_a_controller(tmp_path):
    write(tmp_path / "dev/ttyGS0", "")
    out = io.StringIO()
    list_command.run(False, out, root=str(tmp_path))
    assert out.getvalue().endswith("/dev/ttyGS0    gadget  USB gadget serial port, no USB device controller\n")
