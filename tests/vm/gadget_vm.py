"""Boots a Debian kernel under QEMU with dummy_hcd joining the CDC-ACM gadget
and host drivers, and runs guest_check.py inside it with this machine's own
Python 3.12 and _creader (the host's root is shared read-only over 9p).

The kernel package is downloaded from Debian's archive at run time and kept
under build/vm; nothing of it is committed.
"""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
HERE = pathlib.Path(__file__).resolve().parent
CACHE = ROOT / "build" / "vm"
# The last run's guest log, kernel log and results, kept for reading after a failure.
LAST_RUN = CACHE / "last-run"
MODULES = ["dummy_hcd", "libcomposite", "usb_f_acm", "cdc_acm", "9pnet_virtio", "9p", "virtio_pci", "configfs"]
TOOLS = ["qemu-system-x86_64", "busybox", "cpio", "modprobe", "depmod", "dpkg-deb", "apt-get", "apt-cache"]
BOOT_TIMEOUT_S = 600


class Unavailable(Exception):
    """This machine cannot run the VM; the message says why."""


def _run(*cmd, **kw) -> str:
    result = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if result.returncode != 0 and cmd[0] == "apt-cache":
        return ""
    result.check_returncode()
    return result.stdout


def check_tools() -> None:
    missing = [t for t in TOOLS if shutil.which(t) is None and not pathlib.Path(f"/bin/{t}").exists()]
    if missing:
        raise Unavailable(f"missing tools: {', '.join(missing)} (scripts/setup.sh installs them)")


def kernel_package() -> str:
    for attempt in range(2):
        for line in _run("apt-cache", "depends", "linux-image-amd64").splitlines():
            line = line.strip()
            if line.startswith("Depends: linux-image-"):
                return line.split()[1]
        if attempt == 0:
            _run("apt-get", "update", "-q")  # a fresh machine may have no package lists yet
    raise Unavailable("Debian's archive offers no linux-image-amd64")


def prepare_kernel() -> tuple[pathlib.Path, pathlib.Path, str]:
    """(kernel image, module directory, version), downloaded once into the cache."""
    package = kernel_package()
    kroot = CACHE / package
    done = kroot / ".complete"
    if not done.exists():
        shutil.rmtree(kroot, ignore_errors=True)
        download = CACHE / "download"
        shutil.rmtree(download, ignore_errors=True)
        download.mkdir(parents=True)
        _run("apt-get", "download", package, cwd=download)
        (deb,) = download.glob("*.deb")
        _run("dpkg-deb", "-x", str(deb), str(kroot))
        shutil.rmtree(download)
        (version,) = os.listdir(kroot / "lib" / "modules")
        _run("depmod", "-b", str(kroot), version)
        done.touch()
    (version,) = os.listdir(kroot / "lib" / "modules")
    return kroot / "boot" / f"vmlinuz-{version}", kroot, version


def module_files(kroot: pathlib.Path, version: str) -> list[pathlib.Path]:
    out = _run("modprobe", "-d", str(kroot), "-S", version, "--show-depends", "-a", *MODULES)
    files: list[pathlib.Path] = []
    for line in out.splitlines():
        parts = line.split()
        if parts and parts[0] == "insmod" and pathlib.Path(parts[1]) not in files:
            files.append(pathlib.Path(parts[1]))
    return files


def build_initrd(kroot: pathlib.Path, version: str, work: pathlib.Path) -> pathlib.Path:
    tree = work / "initramfs"
    for d in ("bin", "proc", "sys", "dev", "modules"):
        (tree / d).mkdir(parents=True)
    busybox = shutil.which("busybox") or "/bin/busybox"
    shutil.copy(busybox, tree / "bin" / "busybox")
    names = []
    for path in module_files(kroot, version):
        name = path.name
        if name.endswith(".xz"):
            name = name[:-3]
            (tree / "modules" / name).write_bytes(subprocess.run(["xz", "-dc", str(path)], check=True, capture_output=True).stdout)
        else:
            shutil.copy(path, tree / "modules" / name)
        names.append(name)
    (tree / "modules.list").write_text("\n".join(names) + "\n")
    init = tree / "init"
    shutil.copy(HERE / "guest_init.sh", init)
    init.chmod(0o755)
    initrd = work / "initrd.cpio"
    listing = "\n".join(str(p.relative_to(tree)) for p in sorted(tree.rglob("*"))) + "\n"
    with open(initrd, "wb") as out:
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], input=listing.encode(), stdout=out, cwd=tree, check=True)
    return initrd


def run_check(python: str, usb_state_tool: pathlib.Path) -> tuple[int, dict, str]:
    """Boots the VM and runs the check. (exit code, results, guest log)."""
    check_tools()
    kernel, kroot, version = prepare_kernel()
    with tempfile.TemporaryDirectory(prefix="kelpo-vm-") as tmp:
        work = pathlib.Path(tmp)
        out = work / "out"
        out.mkdir()
        initrd = build_initrd(kroot, version, work)
        pythonpath = os.pathsep.join([str(ROOT / "tests" / "python")])
        (out / "config.sh").write_text(
            f"CHECK_PYTHON='{python}'\n"
            f"CHECK_SCRIPT='{HERE / 'guest_check.py'}'\n"
            f"CHECK_PYTHONPATH='{pythonpath}'\n"
            f"OUT_DIR='{out}'\n"
            f"export KELPO_USB_STATE_TOOL='{usb_state_tool}'\n"
        )
        cmd = [
            "qemu-system-x86_64", "-accel", "tcg", "-machine", "pc", "-cpu", "max",
            "-smp", "2", "-m", "1024", "-nographic", "-no-reboot",
            "-kernel", str(kernel), "-initrd", str(initrd),
            "-append", "console=ttyS0 quiet panic=-1",
            "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
            "-virtfs", f"local,path={out},mount_tag=out,security_model=none",
        ]
        console = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=BOOT_TIMEOUT_S)
        keep_last_run(out, console.stdout)
        log = (out / "guest.log").read_text() if (out / "guest.log").exists() else ""
        code_file = out / "exit_code"
        if not code_file.exists():
            return -1, {}, f"the check never finished; console:\n{console.stdout[-4000:]}\n{console.stderr[-2000:]}\n{log}"
        results = json.loads((out / "results.json").read_text()) if (out / "results.json").exists() else {}
        return int(code_file.read_text().strip() or -1), results, log


def keep_last_run(out: pathlib.Path, console: str) -> None:
    shutil.rmtree(LAST_RUN, ignore_errors=True)
    LAST_RUN.mkdir(parents=True)
    (LAST_RUN / "console.log").write_text(console)
    for name in ("guest.log", "kernel.log", "results.json", "exit_code"):
        if (out / name).exists():
            shutil.copy(out / name, LAST_RUN / name)


def main() -> int:
    tool = ROOT / "build" / "cpp-plain" / "kelpo_usb_state"
    code, results, log = run_check(sys.executable, tool)
    print(log)
    print(json.dumps(results, indent=2))
    return code


if __name__ == "__main__":
    sys.exit(main())
