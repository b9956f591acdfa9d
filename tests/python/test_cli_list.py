"""Listing the CDC-ACM devices present."""

import glob
import io
import json
import subprocess
import sys

import pytest

from creader import ports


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
    # ttyGS1 belongs to a bound configfs gadget; the others are not mapped and
    # get the state the Reader's watchdog would follow.
    gadget = tmp_path / "sys/kernel/config/usb_gadget/g1"
    write(gadget / "UDC", "dummy_udc.1\n")
    write(gadget / "functions/acm.usb0/port_num", "1\n")
    write(tmp_path / "sys/kernel/config/usb_gadget/unbound/UDC", "\n")
    write(tmp_path / "sys/kernel/config/usb_gadget/unbound/functions/acm.usb0/port_num", "0\n")
    write(tmp_path / "sys/class/udc/dummy_udc.0/state", "not attached\n")
    write(tmp_path / "sys/class/udc/dummy_udc.1/state", "configured\n")

    found = [(p.device, p.udc, p.usb_state) for p in ports.gadget_ports(str(tmp_path))]
    assert found == [
        ("/dev/ttyGS0", "dummy_udc.0", "not attached"),
        ("/dev/ttyGS1", "dummy_udc.1", "configured"),
        ("/dev/ttyGS10", "dummy_udc.0", "not attached"),
    ]

    out = io.StringIO()
    assert ports.run(True, out, root=str(tmp_path)) == 0
    assert json.loads(out.getvalue())[1] == {
        "side": "gadget",
        "device": "/dev/ttyGS1",
        "description": "USB gadget serial port",
        "udc": "dummy_udc.1",
        "usb_state": "configured",
    }


def test_gadget_ports_without_a_controller(tmp_path):
    write(tmp_path / "dev/ttyGS0", "")
    out = io.StringIO()
    ports.run(False, out, root=str(tmp_path))
    assert out.getvalue().endswith("/dev/ttyGS0    gadget  USB gadget serial port, no USB device controller\n")
