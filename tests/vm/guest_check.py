"""Runs inside the test VM, on a real CDC-ACM link, in two phases: first the
Reader on the gadget side (/dev/ttyGS0) with this script playing the USB host
(/dev/ttyACM0), then the Reader on the host side, where /dev/ttyACM0 vanishes
and comes back with every re-enumeration, with this script on /dev/ttyGS0.

Writes results.json into the directory given as its argument and exits
non-zero on any fault.
"""

from __future__ import annotations

import collections
import json
import os
import pathlib
import select
import subprocess
import sys
import termios
import threading
import time
import traceback
import tty

import _creader
import reference_wire as ref

OUT = pathlib.Path(sys.argv[1])
GADGET = "/sys/kernel/config/usb_gadget/g1"
UDC = "dummy_udc.0"
STATE_FILE = f"/sys/class/udc/{UDC}/state"
GADGET_TTY = "/dev/ttyGS0"
HOST_TTY = "/dev/ttyACM0"
CYCLES = 10
UNPLUGGED_S = 3.0
HOST_UNPLUGGED_S = 1.0
PATIENCE_S = 60.0
# Far below the watchdog's 10 s spacing: a first frame this late came from
# the timer, not from the device node's return. The figures are reported.
HOST_LAG_LIMIT_S = 5.0
MAX_PROBES = 150

results: dict = {"faults": []}


def log(*args) -> None:
    print(f"[{time.monotonic():9.3f}]", *args, flush=True)


def fault(message: str) -> None:
    log("FAULT:", message)
    results["faults"].append(message)


def plug() -> None:
    pathlib.Path(GADGET, "UDC").write_text(UDC)


def unplug() -> None:
    pathlib.Path(GADGET, "UDC").write_text("\n")


def usb_state() -> str:
    try:
        return pathlib.Path(STATE_FILE).read_text().strip()
    except OSError:
        return ""


class RawPort:
    """This script's end of the cable, raw: /dev/ttyACM0 while the Reader is
    on the gadget side, /dev/ttyGS0 while it is on the host side."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.fd = -1
        self.decoder = ref.StreamDecoder()
        self.frames: list = []
        self.lock = threading.Lock()
        self.read_error = ""

    def open(self) -> None:
        """Opens the port raw once it is ready. A node that has just appeared
        may refuse the open, or open hung up: cdc-acm hangs up a port whose
        first open after enumeration meets a carrier drop from the gadget, and
        its ioctls then fail with EIO (termios.error, not OSError). Such a
        descriptor is closed and the path tried again."""
        deadline = time.monotonic() + PATIENCE_S
        failures: dict[str, int] = {}
        while time.monotonic() < deadline:
            try:
                fd = os.open(self.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            except OSError as error:
                failures[f"open: {error}"] = failures.get(f"open: {error}", 0) + 1
                time.sleep(0.02)
                continue
            try:
                tty.setraw(fd)
            except termios.error as error:
                os.close(fd)
                failures[f"setraw: {error}"] = failures.get(f"setraw: {error}", 0) + 1
                time.sleep(0.02)
                continue
            self.fd = fd
            self.decoder = ref.StreamDecoder()
            if any(not key.startswith("open: [Errno 2]") for key in failures):
                log(f"{self.path} opened after refusals: {failures}")
            return
        raise RuntimeError(f"{self.path} never opened raw within {PATIENCE_S:.0f} s: {failures}")

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        deadline = time.monotonic() + PATIENCE_S
        while view and time.monotonic() < deadline:
            if select.select([], [self.fd], [], 0.1)[1]:
                view = view[os.write(self.fd, view) :]
        if view:
            raise RuntimeError(f"{self.path} took {len(data) - len(view)} of {len(data)} bytes")

    def try_write(self, data: bytes) -> None:
        """Writes what the port takes now, without waiting: probes must not
        stall while nobody reads the other end. A port hung up by an unplug
        is opened again."""
        try:
            os.write(self.fd, data)
        except BlockingIOError:
            pass
        except OSError:
            self.close()
            self.open()

    def pump(self, wait_s: float) -> None:
        if select.select([self.fd], [], [], wait_s)[0]:
            try:
                data = os.read(self.fd, 65536)
            except OSError as error:
                if self.read_error != str(error):
                    log(f"{self.path}: read failed: {error}")
                    self.read_error = str(error)
                return
            with self.lock:
                self.frames += self.decoder.feed(data)

    def take(self) -> list:
        with self.lock:
            frames, self.frames = self.frames, []
        return frames


def link_counters(reader) -> str:
    stats = reader.stats()
    keys = ("connected", "usb_state", "opens", "refused_opens", "link_deaths", "frames_in", "bytes_in", "bad_cobs",
            "bad_frame", "overflow_bytes", "frames_out", "out_discarded", "out_queued", "stalls")
    return ", ".join(f"{k}={stats[k]!r}" for k in keys)


class Timeline(threading.Thread):
    """Logs, as they change, the controller's state, the host side's tty
    nodes and the Reader's link (open or not, opens, deaths, bytes in): the
    timeline a failed exchange is read against."""

    def __init__(self) -> None:
        super().__init__(daemon=True)
        self.reader = None

    def follow(self, reader) -> None:
        self.reader = reader

    def run(self) -> None:
        last = None
        output: collections.deque = collections.deque(maxlen=12)  # (t, frames_out, out_queued), 100 ms apart
        while True:
            reader = self.reader
            link = ()
            if reader is not None:
                stats = reader.stats()
                link = (stats["connected"], stats["opens"], stats["link_deaths"], stats["bytes_in"] > 0)
                now_s = time.monotonic()
                if last and last[2] and link[2] > last[2][2] and output and output[-1][2]:
                    # A link torn down while output waited: was it draining?
                    log("output before that death (s, frames written, frames queued): "
                        + " ".join(f"{t - now_s:+.1f}:{w}/{q}" for t, w, q in output))
                if not output or now_s - output[-1][0] >= 0.1:
                    output.append((now_s, stats["frames_out"], stats["out_queued"]))
            nodes = tuple(sorted(name for name in os.listdir("/dev") if name.startswith("ttyACM")))
            now = (usb_state(), nodes, link)
            if now != last:
                log(f"timeline: state {now[0]!r}, nodes {list(nodes)}, reader "
                    + (f"connected={link[0]} opens={link[1]} deaths={link[2]} bytes_in={'yes' if link[3] else 'none'}"
                       if link else "none"))
                last = now
            time.sleep(0.01)


TIMELINE = Timeline()


def poll_until(reader, count: int) -> list:
    frames: list = []
    deadline = time.monotonic() + PATIENCE_S
    while len(frames) < count and time.monotonic() < deadline:
        frames += reader.poll_batch(100)
    return frames


def port_to_reader(reader, port: RawPort, count: int, seq0: int, label: str = "host->gadget") -> float:
    """Sends `count` frames of mixed sizes from the port; checks them; MB/s."""
    sent = [(5, seq0 + n, n, bytes((n * 13 + i) % 256 for i in range((n * 397) % 1500))) for n in range(count)]
    stream = b"".join(ref.encode_framed(*m) for m in sent)
    writer_error: list[str] = []

    def write() -> None:
        try:
            port.write(stream)
        except Exception as error:  # reported with the frames it cost
            writer_error.append(f"{type(error).__name__}: {error}")

    start = time.monotonic()
    writer = threading.Thread(target=write)
    writer.start()
    frames = poll_until(reader, count)
    took = time.monotonic() - start
    writer.join()
    got = [(f.stream_id, f.seq, f.ts_ns, bytes(f.payload)) for f in frames]
    if got != sent:
        missing = len(sent) - len(got)
        first_bad = next((i for i, (g, w) in enumerate(zip(got, sent)) if g != w), min(len(got), len(sent)))
        fault(f"{label}: {len(got)} of {len(sent)} frames intact and in order ({missing} missing, "
              f"first difference at frame {first_bad}); writer: {writer_error or 'all written'}; "
              f"reader: {link_counters(reader)}")
    return len(stream) / took / 1e6


def reader_to_port(reader, port: RawPort, count: int, seq0: int, label: str = "gadget->host") -> float:
    """Sends `count` frames through Reader.send, paced to the port's pace so
    that the 512-frame priority lane never sheds; checks them on the port."""
    payloads = [bytes((n * 7 + i) % 256 for i in range((n * 211) % 1200)) for n in range(count)]
    received: list = []
    start = time.monotonic()
    sent = 0
    deadline = time.monotonic() + PATIENCE_S
    longest_pass = 0.0
    while len(received) < count and time.monotonic() < deadline:
        pass_start = time.monotonic()
        while sent < count and sent - len(received) < 256:
            reader.send(6, seq0 + sent, sent, payloads[sent])
            sent += 1
        port.pump(0.05)
        received += port.take()
        longest_pass = max(longest_pass, time.monotonic() - pass_start)
    took = time.monotonic() - start
    want = [(6, seq0 + n, n, payloads[n]) for n in range(count)]
    if received != want:
        fault(f"{label}: {len(received)} of {count} frames intact and in order; "
              f"{sent} sent; longest pass between the port's reads {longest_pass:.2f} s; "
              f"reader: {link_counters(reader)}")
    return sum(len(p) + 20 for p in payloads) / took / 1e6


class FdWatch(threading.Thread):
    """Samples which descriptors of this process are the gadget tty, and the
    controller's state, to tell from outside how the link recovered."""

    def __init__(self) -> None:
        super().__init__(daemon=True)
        self.samples: list[tuple[float, tuple[int, ...], str]] = []
        self.stopping = threading.Event()

    def run(self) -> None:
        while not self.stopping.is_set():
            fds = []
            for name in os.listdir("/proc/self/fd"):
                try:
                    if os.readlink(f"/proc/self/fd/{name}") == GADGET_TTY:
                        fds.append(int(name))
                except OSError:
                    pass
            self.samples.append((time.monotonic(), tuple(sorted(fds)), usb_state()))
            time.sleep(0.002)

    def stop(self) -> None:
        self.stopping.set()
        self.join()


def describe_recovery(samples, unplugged_at: float) -> str:
    after = [s for s in samples if s[0] >= unplugged_at]
    states = []
    for _, _, state in after:
        if not states or states[-1] != state:
            states.append(state)
    fd_sets = [s[1] for s in after]
    closed = any(not fds for fds in fd_sets)
    changed = len({fds for fds in fd_sets if fds}) > 1
    if closed:
        how = "closed-link reopen (no descriptor for a while)"
    elif changed:
        how = "reopened (descriptor changed)"
    else:
        how = "descriptor survived, or reopened within one pass"
    return f"{how}; states {' -> '.join(s or '?' for s in states)}"


def cycle(reader, host: RawPort, n: int) -> dict:
    watch = FdWatch()
    watch.start()
    unplugged_at = time.monotonic()
    unplug()
    host.close()
    time.sleep(UNPLUGGED_S)
    plugged_at = time.monotonic()
    plug()
    host.open()
    reader.poll_batch(0)  # whatever straggled in before the unplug

    first_in = None
    seq = 0
    deadline = time.monotonic() + PATIENCE_S
    while first_in is None and time.monotonic() < deadline:
        try:
            host.write(ref.encode_framed(9, seq, 0, b"hello again"))
        except (OSError, RuntimeError):
            host.close()
            host.open()
        seq += 1
        if reader.poll_batch(20):
            first_in = time.monotonic() - plugged_at
    first_out = None
    while first_in is not None and first_out is None and time.monotonic() < deadline:
        reader.send(9, seq, 0, b"and back")
        host.pump(0.05)
        if host.take():
            first_out = time.monotonic() - plugged_at
    watch.stop()
    reader.poll_batch(0)
    host.take()

    entry = {
        "cycle": n,
        "to_gadget_s": first_in,
        "to_host_s": first_out,
        "how": describe_recovery(watch.samples, unplugged_at),
    }
    if first_in is None or first_out is None:
        fault(f"cycle {n}: the link did not recover within {PATIENCE_S:.0f} s ({entry})")
        return entry
    # Nothing is lost once the link is back.
    port_to_reader(reader, host, 200, 100_000 * (n + 1))
    reader_to_port(reader, host, 200, 100_000 * (n + 1))
    log(f"cycle {n}: host->gadget after {first_in:.2f} s, gadget->host after {first_out:.2f} s; {entry['how']}")
    return entry


class Appearance(threading.Thread):
    """Notes when a device node appears: the host's re-enumeration as a user
    sees it."""

    def __init__(self, path: str, since: float) -> None:
        super().__init__(daemon=True)
        self.path = path
        self.since = since
        self.after_s: float | None = None

    def run(self) -> None:
        deadline = self.since + PATIENCE_S
        while self.after_s is None and time.monotonic() < deadline:
            if os.path.exists(self.path):
                self.after_s = time.monotonic() - self.since
            else:
                time.sleep(0.001)


def quiesce(reader, port: RawPort) -> None:
    """Lets the probes still in flight arrive and be thrown away."""
    quiet_since = time.monotonic()
    deadline = quiet_since + PATIENCE_S
    while time.monotonic() - quiet_since < 0.3 and time.monotonic() < deadline:
        port.pump(0.02)
        if reader.poll_batch(20) or port.take():
            quiet_since = time.monotonic()


def host_side_cycle(reader, peer: RawPort, n: int) -> dict:
    """Unplug, wait, replug, with the Reader on /dev/ttyACM0: how long after
    the rebind the node came back, and the first frame each way."""
    unplug()
    deadline = time.monotonic() + PATIENCE_S
    while os.path.exists(HOST_TTY) and time.monotonic() < deadline:
        time.sleep(0.005)
    # The unplug hung up the gadget's tty: the peer opens it again, as the
    # Reader does on the gadget side.
    peer.close()
    peer.open()
    time.sleep(HOST_UNPLUGGED_S)
    reader.poll_batch(0)
    plugged_at = time.monotonic()
    appearance = Appearance(HOST_TTY, plugged_at)
    appearance.start()
    plug()

    # The peer on the gadget side probes every 10 ms from the rebind on; the
    # gadget keeps what the host does not read yet. A few KiB of probes at
    # most, so that its buffer never fills and never takes half a frame.
    first_in = None
    seq = 1_000_000 * (n + 1)
    deadline = plugged_at + PATIENCE_S
    while first_in is None and time.monotonic() < deadline:
        if seq < 1_000_000 * (n + 1) + MAX_PROBES:
            peer.try_write(ref.encode_framed(11, seq, 0, b"probe"))
            seq += 1
        if any(f.stream_id == 11 and f.seq >= 1_000_000 * (n + 1) for f in reader.poll_batch(10)):
            first_in = time.monotonic() - plugged_at
    first_out = None
    while first_in is not None and first_out is None and time.monotonic() < deadline:
        reader.send(12, seq, 0, b"and back")
        peer.pump(0.05)
        if any(f[0] == 12 for f in peer.take()):
            first_out = time.monotonic() - plugged_at
    appearance.join()
    entry = {
        "cycle": n,
        "enumerated_s": appearance.after_s,
        "to_host_s": first_in,
        "to_gadget_s": first_out,
    }
    if first_in is None or first_out is None or appearance.after_s is None:
        fault(f"host side, cycle {n}: the link did not recover within {PATIENCE_S:.0f} s ({entry})")
        return entry
    lag = first_in - appearance.after_s
    if lag > HOST_LAG_LIMIT_S:
        fault(f"host side, cycle {n}: first frame {lag:.2f} s after {HOST_TTY} came back "
              f"(the watchdog's timer, not the event)")
    quiesce(reader, peer)
    port_to_reader(reader, peer, 200, 100_000 * (n + 1), "gadget->host")
    reader_to_port(reader, peer, 200, 100_000 * (n + 1), "host->gadget")
    log(f"host side, cycle {n}: {HOST_TTY} back after {appearance.after_s:.2f} s, first frame in after "
        f"{first_in:.2f} s ({lag * 1000:.0f} ms later), out after {first_out:.2f} s")
    return entry


def host_side(results: dict) -> None:
    """The Reader on /dev/ttyACM0, the peer on /dev/ttyGS0."""
    peer = RawPort(GADGET_TTY)
    peer.open()
    reader = _creader.Reader(HOST_TTY)
    reader.start()
    TIMELINE.follow(reader)
    try:
        quiesce(reader, peer)
        results["host_side_in_MBps"] = port_to_reader(reader, peer, 1000, 0, "gadget->host")
        results["host_side_out_MBps"] = reader_to_port(reader, peer, 1000, 0, "host->gadget")
        results["host_cycles"] = []  # filled as it goes, so that a failure shows the cycles before it
        for n in range(CYCLES):
            results["host_cycles"].append(host_side_cycle(reader, peer, n))
        results["host_side_dropped"] = reader.dropped()
        if results["host_side_dropped"]:
            fault(f"host side: the inbox dropped {results['host_side_dropped']} frames")
    finally:
        reader.stop()
        peer.close()


def main() -> int:
    TIMELINE.start()
    reader = _creader.Reader(GADGET_TTY)  # opened before the cable is plugged, as an app would
    reader.start()
    TIMELINE.follow(reader)
    host = RawPort(HOST_TTY)
    log("plug")
    plug()
    host.open()
    log(f"{HOST_TTY} open")
    deadline = time.monotonic() + PATIENCE_S
    while usb_state() != "configured" and time.monotonic() < deadline:
        time.sleep(0.02)
    log("bound; state", usb_state())

    probe = subprocess.run([os.environ["KELPO_USB_STATE_TOOL"]], capture_output=True, text=True)
    results["read_usb_state"] = probe.stdout.strip()
    if results["read_usb_state"] != "CONFIGURED":
        fault(f"ReadUsbState() gave {results['read_usb_state']!r}, not 'CONFIGURED'")

    log("first exchange")
    results["host_to_gadget_MBps"] = port_to_reader(reader, host, 3000, 0)
    results["gadget_to_host_MBps"] = reader_to_port(reader, host, 3000, 0)
    log(f"throughput host->gadget {results['host_to_gadget_MBps']:.2f} MB/s, "
        f"gadget->host {results['gadget_to_host_MBps']:.2f} MB/s")

    results["cycles"] = [cycle(reader, host, n) for n in range(CYCLES)]
    results["dropped"] = reader.dropped()
    reader.stop()
    host.close()
    if results["dropped"]:
        fault(f"the inbox dropped {results['dropped']} frames")
    host_side(results)
    (OUT / "results.json").write_text(json.dumps(results, indent=2))
    return 1 if results["faults"] else 0


if __name__ == "__main__":
    try:
        code = main()
    except Exception as error:  # the VM must always power off with a result
        traceback.print_exc()
        fault(f"{type(error).__name__}: {error}")
        (OUT / "results.json").write_text(json.dumps(results, indent=2))
        code = 2
    sys.exit(code)
