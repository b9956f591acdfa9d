"""The Reader on a real USB CDC-ACM link: the kernel's own gadget and host
drivers joined by dummy_hcd inside a QEMU virtual machine. Frames both ways,
the controller's state, and ten unplug/replug cycles with the Reader on each
side of the cable: on the gadget's /dev/ttyGS0, which survives an unplug, and
on the host's /dev/ttyACM0, which vanishes and comes back with every
re-enumeration."""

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
        print("\n== USB gadget VM: Reader on /dev/ttyGS0 (gadget side), peer on /dev/ttyACM0")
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
            host_cycles = results.get("host_cycles", [])
            if host_cycles:
                print("\n== Reader on /dev/ttyACM0 (host side), peer on /dev/ttyGS0")
                print(
                    f"throughput: gadget->host {results.get('host_side_in_MBps', 0):.2f} MB/s, "
                    f"host->gadget {results.get('host_side_out_MBps', 0):.2f} MB/s (emulated CPU)"
                )
                print("times from the rebind:")
                print("replug  ttyACM0 back  first frame in  (after ttyACM0)  first frame out")
                for c in host_cycles:
                    back, fin, fout = (c.get(k) for k in ("enumerated_s", "to_host_s", "to_gadget_s"))
                    lag = f"{(fin - back) * 1000:.0f} ms" if fin is not None and back is not None else "-"
                    show = [f"{v:.2f} s" if v is not None else "never" for v in (back, fin, fout)]
                    print(f"{c['cycle']:>6}  {show[0]:>12}  {show[1]:>14}  {lag:>15}  {show[2]:>15}")
        print("result:", "PASS" if code == 0 else f"FAIL (exit {code}): {results.get('faults')}\n{log[-3000:]}")
    assert code == 0, f"{results.get('faults')}\n{log[-3000:]}"
