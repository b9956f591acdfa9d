"""Listing the CDC-ACM devices present."""

import dataclasses
import glob
import io
import json
import os

import pytest

import _creader
import cli
import creader
from creader import devices
from creader.commands import list as list_command


def test_this_machine_lists_what_it_has():
    if glob.glob("/dev/ttyACM*") or glob.glob("/dev/ttyGS*"):
        pytest.skip("this machine has CDC-ACM devices")
    for args, want in [(["list"], "no CDC-ACM devices found\n"), (["list", "--json"], "[]\n")]:
        result = cli.creader(*args)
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


# The rule itself, case by case, is tested where it lives: src/transport/usb_state_test.cc.
def test_the_module_reads_the_usb_state_by_the_watchdogs_rule(tmp_path):
    assert _creader._usb_state(str(tmp_path)) == (None, "")
    write(tmp_path / "sys/class/udc/dummy_udc.0/state", "configured \n")
    assert _creader._usb_state(tmp_path) == ("dummy_udc.0", "CONFIGURED")
    write(tmp_path / "sys/class/android_usb/android0/state", "\xe9tat\n")  # only a-z change case
    assert _creader._usb_state(bytes(tmp_path)) == ("android0", "\xe9TAT")
    assert _creader._usb_state(tmp_path, udc="dummy_udc.0") == ("dummy_udc.0", "CONFIGURED")
    assert _creader._usb_state(tmp_path, udc=b"absent") == ("absent", "")
    # Not a state file: a directory, and a FIFO nobody writes (no wait for a writer).
    (tmp_path / "sys/class/udc/d.0/state").mkdir(parents=True)
    (tmp_path / "sys/class/udc/f.0").mkdir()
    os.mkfifo(tmp_path / "sys/class/udc/f.0/state")
    assert _creader._usb_state(tmp_path, udc="d.0") == ("d.0", "")
    assert _creader._usb_state(tmp_path, udc="f.0") == ("f.0", "")


def test_gadget_ports_without_a_controller(tmp_path):
    write(tmp_path / "dev/ttyGS0", "")
    out = io.StringIO()
    list_command.run(False, out, root=str(tmp_path))
    assert out.getvalue().endswith("/dev/ttyGS0    gadget  USB gadget serial port, no USB device controller\n")


def host(path, vid=0x2E8A, pid=0x000A, serial=None):
    return devices.Port("host", path, description="Board", vid=vid, pid=pid, serial_number=serial)


@pytest.fixture
def board_tree(tmp_path):
    """Three host ports and a gadget port under tmp_path/dev; udev's stable name
    for the second one."""
    dev = tmp_path / "dev"
    by_id = dev / "serial" / "by-id"
    by_id.mkdir(parents=True)
    for name in ("ttyACM0", "ttyACM1", "ttyACM2", "ttyGS0"):
        (dev / name).write_text("")
    (by_id / "usb-Maker_Board_B2-if00").symlink_to("../../ttyACM1")
    ports = [
        host(str(dev / "ttyACM0"), serial="A1"),
        host(str(dev / "ttyACM1"), serial="B2"),
        host(str(dev / "ttyACM2"), vid=0x0483, pid=0x5740, serial=None),
        devices.Port("gadget", str(dev / "ttyGS0"), description="USB gadget serial port"),
    ]
    return ports, str(by_id), dev


# What to ask for, and the path found (relative to dev/), or the LookupError's text.
FIND_CASES = {
    "by serial number": ({"serial_number": "A1"}, "ttyACM0"),
    "by serial number, by its stable name": ({"serial_number": "B2"}, "serial/by-id/usb-Maker_Board_B2-if00"),
    "by vendor and product": ({"vid": 0x0483, "pid": 0x5740}, "ttyACM2"),
    "all fields must match": (
        {"serial_number": "A1", "pid": 0x5740},
        "no CDC-ACM device with serial number 'A1' and pid 0x5740; present: {dev}/ttyACM0 (2e8a:000a, serial 'A1'); "
        "{dev}/ttyACM1 (2e8a:000a, serial 'B2'); {dev}/ttyACM2 (0483:5740, no serial number)",
    ),
    "several match": (
        {"vid": 0x2E8A},
        "2 CDC-ACM devices with vid 0x2e8a: {dev}/ttyACM0 (2e8a:000a, serial 'A1'); "
        "{dev}/ttyACM1 (2e8a:000a, serial 'B2'); give serial_number, vid or pid to choose one",
    ),
    "nothing asked, several present": ({}, "3 CDC-ACM devices: "),
}


@pytest.mark.parametrize("asked, want", FIND_CASES.values(), ids=FIND_CASES.keys())
def test_find_device_finds_the_one_match_or_names_the_candidates(board_tree, asked, want):
    ports, by_id, dev = board_tree
    if "CDC-ACM" not in want:
        assert devices.pick_device(ports, by_id_dir=by_id, **asked) == str(dev / want)
        return
    with pytest.raises(LookupError) as raised:
        devices.pick_device(ports, by_id_dir=by_id, **asked)
    assert str(raised.value).startswith(want.format(dev=dev))


def test_find_device_without_devices_and_with_careless_arguments(board_tree):
    ports, by_id, dev = board_tree
    with pytest.raises(LookupError, match="^no CDC-ACM device with serial number 'A1': none is present$"):
        devices.pick_device(ports[3:], serial_number="A1", by_id_dir=by_id)  # a gadget port is no candidate
    assert devices.pick_device(ports[:1], by_id_dir=str(dev / "absent")) == ports[0].path  # only one, no by-id
    for bad in ({"vid": "0x2e8a"}, {"vid": 11914.0}, {"pid": None, "serial_number": 7}):
        with pytest.raises(TypeError):
            devices.pick_device(ports, by_id_dir=by_id, **bad)


def test_list_devices_has_the_fields_that_list_json_prints():
    ports = creader.list_devices()
    for port in ports:
        shown = port.as_dict()
        assert shown["path"] == shown["device"] == port.path and shown["side"] in ("host", "gadget")
        assert {k: v for k, v in shown.items() if k != "device"} == {
            k: v for k, v in dataclasses.asdict(port).items() if v is not None or k in ("side", "path", "description")
        }
    result = cli.creader("list", "--json")
    assert json.loads(result.stdout) == [port.as_dict() for port in ports]
