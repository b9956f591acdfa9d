"""The Reader on a real USB CDC-ACM gadget: the kernel's own gadget and host
drivers joined by dummy_hcd inside a QEMU virtual machine. Frames both ways,
the controller's state, and ten unplug/replug cycles."""

import os
import pathlib
import shutil
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "vm"))

import gadget_vm  # noqa: E402

USB_STATE_TOOL = ROOT / "build" / "cpp-plain" / "kelpo_usb_state"


def unavailable_reason() -> str | None:
    if os.geteuid() != 0:
        return "needs root to fetch the kernel package and to run the VM"
    if shutil.which("qemu-system-x86_64") is None:
        return "qemu-system-x86_64 is not installed (scripts/setup.sh installs it)"
    if not USB_STATE_TOOL.exists():
        return f"{USB_STATE_TOOL} is not built (scripts/test.sh builds it)"
    return None


@pytest.mark.vm
def test_reader_on_a_real_cdc_acm_gadget(capsys):
    reason = unavailable_reason()
    if reason:
        pytest.skip(f"cannot run the USB gadget VM here: {reason}")
    try:
        code, results, log = gadget_vm.run_check(sys.executable, USB_STATE_TOOL)
    except gadget_vm.Unavailable as error:
        pytest.skip(f"cannot run the USB gadget VM here: {error}")

    with capsys.disabled():
        print("\n== USB gadget VM: Reader on /dev/ttyGS0, host side /dev/ttyACM0")
        if results:
            print(f"ReadUsbState(): {results.get('read_usb_state')!r}")
            print(
                f"throughput: host->gadget {results.get('host_to_gadget_MBps', 0):.2f} MB/s, "
                f"gadget->host {results.get('gadget_to_host_MBps', 0):.2f} MB/s (emulated CPU)"
            )
            print("replug  first frame in  first frame out  how the link came back")
            for c in results.get("cycles", []):
                fin = f"{c['to_gadget_s']:.2f} s" if c["to_gadget_s"] is not None else "never"
                fout = f"{c['to_host_s']:.2f} s" if c["to_host_s"] is not None else "never"
                print(f"{c['cycle']:>6}  {fin:>14}  {fout:>15}  {c['how']}")
        print("result:", "PASS" if code == 0 else f"FAIL (exit {code}): {results.get('faults') or log[-3000:]}")
    assert code == 0, results.get("faults") or log[-3000:]
