"""The live view of a link shared by `monitor` and `demo`: per-stream rates,
sequence gaps, the Reader's own counters, a status line per interval and a
summary at the end; the check that a path is worth handing to a Reader, and
the report of a link that stayed silent.

    check_device(path)
    watch = Watch(sys.stdout)
    with _creader.Reader(path) as reader:
        watch.run(reader, seconds)
    view = watch.finish(reader)
    status = report_silence(path, view, seconds)

It only reads from the Reader unless pings are asked for; pings go out on
stream 100 and the peer's answers come back on stream 101.
"""

from __future__ import annotations

import os
import shutil
import stat
import sys
import time
from collections.abc import Mapping
from typing import TextIO

import _creader

from creader.errors import CommandError, path_error
from creader.frame_text import describe
from creader.seq_gaps import SeqGaps

EXIT_SILENT = 1
PING_STREAM = 100
PONG_STREAM = 101
PING_INTERVAL_S = 0.25
STATUS_INTERVAL_S = 0.5

# Reader.stats() counters that mean a frame or bytes were lost; a status line
# names the ones that are not zero.
LOSS_COUNTERS = (
    "inbox_dropped",
    "bad_cobs",
    "bad_frame",
    "bad_header",
    "overflow_bytes",
    "out_evicted",
    "out_shed",
    "out_filtered",
    "out_discarded",
    "diagnostics_suppressed",
)


class LinkView:
    """What arrived, per stream, and how to show it."""

    def __init__(self, one_way_latency: bool):
        self.one_way_latency = one_way_latency
        self.frames: dict[int, int] = {}
        self.bytes: dict[int, int] = {}
        self.gaps = SeqGaps()
        self.latencies_ns: list[int] = []
        self.rtts_ns: list[int] = []
        self.pings_sent = 0
        self.opens = 0  # the Reader's device opens, known once it stopped
        self.interrupted = False  # ended by Ctrl-C
        self._window_frames: dict[int, int] = {}
        self._window_bytes = 0
        self._window_jumps = 0

    @property
    def total_frames(self) -> int:
        return sum(self.frames.values())

    def add(self, frames: list[_creader.Frame], now_ns: int) -> None:
        for f in frames:
            sid = f.stream_id
            size = len(f.payload)
            if sid == PONG_STREAM:
                self.rtts_ns.append(now_ns - f.ts_ns)
                continue
            self.frames[sid] = self.frames.get(sid, 0) + 1
            self.bytes[sid] = self.bytes.get(sid, 0) + size
            self._window_frames[sid] = self._window_frames.get(sid, 0) + 1
            self._window_bytes += size
            if self.gaps.add(sid, f.seq, f.ts_ns):
                self._window_jumps += 1
            if self.one_way_latency:
                self.latencies_ns.append(now_ns - f.ts_ns)

    def status_line(self, elapsed: float, window_s: float, dropped: int, stats: Mapping[str, object]) -> str:
        frames, nbytes, jumps = self._window_frames, self._window_bytes, self._window_jumps
        self._window_frames, self._window_bytes, self._window_jumps = {}, 0, 0
        rates = "  ".join(f"s{sid} {n / window_s:>5.0f}/s" for sid, n in sorted(frames.items())) or "no frames"
        parts = [f"{elapsed:5.1f}s", rates, f"{nbytes / window_s / 1e6:5.2f} MB/s", f"dropped {dropped}"]
        parts.append(f"gaps {jumps}")
        parts.append(link_state(stats))
        recent = self.latencies_ns[-2000:]
        if self.one_way_latency:
            parts.append(f"latency p50 {percentile_ms(recent, 0.5)} p99 {percentile_ms(recent, 0.99)}")
        if self.pings_sent:
            parts.append(f"rtt {percentile_ms(self.rtts_ns[-20:], 0.5)}")
        return " | ".join(parts)

    def summary(self, elapsed: float, dropped: int, stats: Mapping[str, object]) -> str:
        elapsed = max(elapsed, 1e-9)
        lines = [f"{'stream':>8} {'frames':>9} {'bytes':>11} {'frames/s':>9} {'missing':>8}"]
        for sid in sorted(self.frames):
            lines.append(
                f"{sid:>8} {self.frames[sid]:>9} {self.bytes[sid]:>11} "
                f"{self.frames[sid] / elapsed:>9.1f} {self.gaps.missing(sid):>8}"
            )
        total = self.total_frames
        missing = sum(self.gaps.missing(sid) for sid in self.frames)
        lines.append(
            f"{'total':>8} {total:>9} {sum(self.bytes.values()):>11} {total / elapsed:>9.1f} {missing:>8}"
        )
        lines.append("")
        lines.append(f"dropped (inbox overflow): {dropped}")
        if self.one_way_latency:
            lines.append(
                f"latency peer write -> poll_batch: p50 {percentile_ms(self.latencies_ns, 0.5)}, "
                f"p99 {percentile_ms(self.latencies_ns, 0.99)}"
            )
        if self.pings_sent:
            lines.append(
                f"pings: {self.pings_sent} sent, {len(self.rtts_ns)} answered, "
                f"round trip p50 {percentile_ms(self.rtts_ns, 0.5)}"
            )
        lines += wrap_pairs("reader: ", [f"{name} {value if value != '' else '-'}" for name, value in stats.items()])
        return "\n".join(lines)


def wrap_pairs(prefix: str, pairs: list[str], width: int = 100) -> list[str]:
    """Lines of `pairs` two spaces apart, never breaking one, indented under `prefix`."""
    lines, line, empty = [], prefix, True
    for pair in pairs:
        if not empty and len(line) + 2 + len(pair) > width:
            lines.append(line)
            line, empty = " " * len(prefix), True
        line += pair if empty else "  " + pair
        empty = False
    return lines + [line]


def link_state(stats: Mapping[str, object]) -> str:
    words = ["link up" if stats.get("connected") else "link down"]
    if stats.get("usb_state"):
        words.append(f"usb {stats['usb_state']}")
    words.append(f"opens {stats.get('opens', 0)}")
    words += [f"{name} {stats[name]}" for name in LOSS_COUNTERS if stats.get(name)]
    return " ".join(words)


def percentile_ms(values: list[int], q: float) -> str:
    if not values:
        return "-"
    ordered = sorted(values)
    return f"{ordered[min(len(ordered) - 1, int(q * len(ordered)))] / 1e6:.2f} ms"


class Watch:
    """Shows a running Reader: run() while it runs, then finish() once it has
    stopped. Used from one thread."""

    def __init__(
        self,
        out: TextIO | None = None,
        *,
        ping: bool = False,
        one_way_latency: bool = False,
        show_frames: bool = False,
    ):
        self._out = out or sys.stdout
        self._ping = ping
        self._show_frames = show_frames
        # A status line redrawn in place, unless frames are printed between them.
        self._redraw = self._out.isatty() and not show_frames
        self.view = LinkView(one_way_latency)
        self.elapsed = 0.0

    def run(self, reader: _creader.Reader, seconds: float | None) -> None:
        """Shows the started `reader` for `seconds` (None: no limit), until Ctrl-C,
        or until a capture file it replays has ended."""
        out, view = self._out, self.view
        start = time.monotonic()
        end = float("inf") if seconds is None else start + seconds
        next_ping = start if self._ping else float("inf")
        next_status = start + STATUS_INTERVAL_S
        try:
            while (now := time.monotonic()) < end:
                if now >= next_ping:
                    reader.send(PING_STREAM, view.pings_sent, time.monotonic_ns(), b"ping")
                    view.pings_sent += 1
                    next_ping += PING_INTERVAL_S
                if now >= next_status:
                    line = view.status_line(now - start, STATUS_INTERVAL_S, reader.dropped(), reader.stats())
                    if self._redraw:  # one line redrawn in place, so it must not wrap
                        line = f"\r{line[: shutil.get_terminal_size().columns - 1]}\x1b[K"
                    print(line, end="" if self._redraw else "\n", file=out, flush=True)
                    next_status += STATUS_INTERVAL_S
                timeout_ms = max(1, int(1000 * (min(next_ping, next_status, end) - time.monotonic())))
                self._take(reader.poll_batch(timeout_ms))
                if reader.exhausted():
                    break
        except KeyboardInterrupt:
            view.interrupted = True
        finally:
            self.elapsed = time.monotonic() - start

    def finish(self, reader: _creader.Reader) -> LinkView:
        """Takes what the stopped `reader` still holds and prints the summary with
        its final counters."""
        out = self._out
        self._take(reader.poll_batch(0))
        if self._redraw:
            print(file=out)
        print(file=out)
        stats = reader.stats()
        self.view.opens = int(stats["opens"])
        print(self.view.summary(self.elapsed, reader.dropped(), stats), file=out)
        return self.view

    def _take(self, frames: list[_creader.Frame]) -> None:
        self.view.add(frames, time.monotonic_ns())
        if self._show_frames and frames:
            print("\n".join(describe(f) for f in frames), file=self._out, flush=True)


def check_device(device: str) -> None:
    """A one-line CommandError for a path that is plainly not a serial device, or
    not there: the Reader itself would wait for it silently. The path is looked
    at, never opened: a trial open would toggle a host port's DTR line, which
    some peers take as a connect. A regular file passes: the Reader replays it
    as a capture."""
    if not device:
        raise CommandError("no device given (the path is empty)")
    try:
        found = os.stat(device)
    except OSError as error:
        raise path_error(device, error) from None
    mode = found.st_mode
    if stat.S_ISDIR(mode):
        raise CommandError(f"{device}: is a directory")
    if stat.S_ISREG(mode):
        wanted = os.R_OK  # a replay only reads
    elif stat.S_ISCHR(mode):
        kind = device_class(found.st_rdev)
        if kind not in (None, "tty"):
            raise CommandError(f"{device}: is a {kind} device, not a serial device")
        wanted = os.R_OK | os.W_OK
    else:
        what = "a FIFO" if stat.S_ISFIFO(mode) else "a socket" if stat.S_ISSOCK(mode) else "a block device"
        raise CommandError(f"{device}: is {what}, not a serial device")
    if not os.access(device, wanted):
        raise CommandError(f"{device}: permission denied")
    try:
        device.encode()
    except UnicodeEncodeError:  # bytes the locale could not decode
        raise CommandError(f"{device}: not a UTF-8 path, which the Reader does not take") from None


def device_class(rdev: int) -> str | None:
    """The kernel's class of a character device ("tty", "mem", ...); None when
    sysfs does not say (a pty, or no sysfs)."""
    link = f"/sys/dev/char/{os.major(rdev)}:{os.minor(rdev)}/subsystem"
    try:
        return os.path.basename(os.readlink(link))
    except OSError:
        return None


def report_silence(device: str, view: LinkView, seconds: float | None) -> int:
    """Exit status of a live view: non-zero, with a line saying so, when nothing arrived."""
    if view.total_frames:
        return 0
    during = f" in {seconds:g} s" if seconds is not None and not view.interrupted else ""
    why = "" if view.opens else " (it never opened)"
    print(f"creader: {device}: no frames received{during}{why}", file=sys.stderr)
    return EXIT_SILENT
