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

Several devices share one view: run_many() and finish_many() take (name,
Reader) pairs and show a status line per device and interval, each device's
summary, and the totals of all. Given a schema map, each status line is
followed by a line per mapped stream with its latest fields (live_fields).

It only reads from the Reader unless pings are asked for; pings go out on
stream 100 and the peer's answers come back on stream 101. Pings are stamped,
and latencies measured, with the wall clock (time.time_ns()): a frame's ts_ns
is nanoseconds since the Unix epoch, UTC.
"""

from __future__ import annotations

import os
import select
import shutil
import stat
import sys
import time
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, TextIO

import _creader

from creader import rx_index
from creader.errors import CommandError, path_error
from creader.frame_text import describe
from creader.seq_gaps import SeqGaps

if TYPE_CHECKING:
    from creader.live_fields import LatestFields
    from creader.schema import SchemaMap

EXIT_SILENT = 1
PING_STREAM = 100
PONG_STREAM = 101
PING_INTERVAL_S = 0.25
STATUS_INTERVAL_S = 0.5
# Of each status interval, the time fields may spend decoding: a decoder
# slower than the frames leaves the rest to reading, drawing and stopping.
DECODE_BUDGET_S = 0.3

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

    def __init__(self, one_way_latency: bool, fields: LatestFields | None = None):
        self.one_way_latency = one_way_latency
        self.fields = fields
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

    def add(self, frames: list[_creader.Frame], now_ns: int, decode_until: float = float("inf")) -> None:
        """Counts `frames`; with a map, decodes their fields until time.monotonic() reaches `decode_until`."""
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
        # Counted first: a Ctrl-C in a decoder must not lose the batch from the counts.
        if self.fields is not None:
            self.fields.add([f for f in frames if f.stream_id != PONG_STREAM], decode_until)

    def status_line(
        self, elapsed: float, window_s: float, dropped: int, stats: Mapping[str, object], name: str = ""
    ) -> str:
        frames, nbytes, jumps = self._window_frames, self._window_bytes, self._window_jumps
        self._window_frames, self._window_bytes, self._window_jumps = {}, 0, 0
        rates = "  ".join(f"s{sid} {n / window_s:>5.0f}/s" for sid, n in sorted(frames.items())) or "no frames"
        parts = [f"{elapsed:5.1f}s", rates, f"{nbytes / window_s / 1e6:5.2f} MB/s", f"dropped {dropped}"]
        if name:
            parts.insert(1, name)
        parts.append(f"gaps {jumps}")
        parts.append(link_state(stats))
        recent = self.latencies_ns[-2000:]
        if self.one_way_latency:
            parts.append(f"latency p50 {percentile_ms(recent, 0.5)} p99 {percentile_ms(recent, 0.99)}")
        if self.pings_sent:
            parts.append(f"rtt {percentile_ms(self.rtts_ns[-20:], 0.5)}")
        return " | ".join(parts)

    def field_lines(self) -> list[str]:
        """Under the status line: a line per mapped stream with its latest fields."""
        return self.fields.lines(" " * 9) if self.fields is not None else []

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
        if self.fields is not None:
            lines += ["", *self.fields.summary()]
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


def totals_line(views: Sequence[LinkView], elapsed: float) -> str:
    """One line of the totals of several devices' views."""
    frames = sum(view.total_frames for view in views)
    nbytes = sum(sum(view.bytes.values()) for view in views)
    missing = sum(view.gaps.missing(sid) for view in views for sid in view.frames)
    return (
        f"all {len(views)} devices: {frames} frames, {nbytes} bytes, "
        f"{frames / max(elapsed, 1e-9):.1f} frames/s, {missing} missing"
    )


class Watch:
    """Shows running Readers: run() (one) or run_many() (several) while they run,
    then finish() or finish_many() once they have stopped. Used from one thread."""

    def __init__(
        self,
        out: TextIO | None = None,
        *,
        ping: bool = False,
        one_way_latency: bool = False,
        show_frames: bool = False,
        schemas: SchemaMap | None = None,
        decode_budget_s: float | None = DECODE_BUDGET_S,
    ):
        """`decode_budget_s`: of each status interval, the time the fields may
        take to decode (None: all of it, as for a capture file replayed whole)."""
        self._out = out or sys.stdout
        self._decode_budget_s = decode_budget_s
        self._schemas = schemas
        self._ping = ping
        self._one_way_latency = one_way_latency
        self._show_frames = show_frames
        # A status block redrawn in place, unless frames are printed between them.
        self._redraw = self._out.isatty() and not show_frames
        self._drawn_lines = 0
        self.views: list[LinkView] = [self._view()]
        self.elapsed = 0.0
        self._end = float("inf")  # of the run: no decoding past it
        self._decode_left_s = float("inf")  # of this interval's budget

    def _renew_budget(self) -> None:
        self._decode_left_s = float("inf") if self._decode_budget_s is None else self._decode_budget_s

    def _view(self) -> LinkView:
        if self._schemas is None:
            return LinkView(self._one_way_latency)
        from creader.live_fields import LatestFields

        return LinkView(self._one_way_latency, LatestFields(self._schemas))

    @property
    def view(self) -> LinkView:
        """The view of the first (or only) device."""
        return self.views[0]

    def run(self, reader: _creader.Reader, seconds: float | None) -> None:
        """Shows the started `reader` for `seconds` (None: no limit), until Ctrl-C,
        or until a capture file it replays has ended."""
        self.run_many([("", reader)], seconds)

    def run_many(self, readers: Sequence[tuple[str, _creader.Reader]], seconds: float | None) -> None:
        """Shows several started Readers, each under its name, in one view: for
        `seconds` (None: no limit), until Ctrl-C, or until every capture file they
        replay has ended."""
        out = self._out
        self.views = [self._view() for _ in readers]
        start = time.monotonic()
        end = float("inf") if seconds is None else start + seconds
        next_ping = start if self._ping else float("inf")
        next_status = start + STATUS_INTERVAL_S
        self._end = end
        self._renew_budget()
        try:
            while (now := time.monotonic()) < end:
                if now >= next_ping:
                    for (_, reader), view in zip(readers, self.views):
                        reader.send(PING_STREAM, view.pings_sent, time.time_ns(), b"ping")
                        view.pings_sent += 1
                    next_ping += PING_INTERVAL_S
                if now >= next_status:
                    lines = []
                    for (name, reader), view in zip(readers, self.views):
                        lines.append(view.status_line(now - start, STATUS_INTERVAL_S, reader.dropped(), reader.stats(), name))
                        lines += view.field_lines()
                    self._draw(lines)
                    next_status += STATUS_INTERVAL_S
                    self._renew_budget()
                timeout_ms = max(1, int(1000 * (min(next_ping, next_status, end) - time.monotonic())))
                self._take_ready(readers, timeout_ms)
                if all(reader.exhausted() for _, reader in readers):
                    break
        except KeyboardInterrupt:
            for view in self.views:
                view.interrupted = True
        finally:
            self.elapsed = time.monotonic() - start

    def finish(self, reader: _creader.Reader) -> LinkView:
        """Takes what the stopped `reader` still holds and prints the summary with
        its final counters."""
        return self.finish_many([("", reader)])[0]

    def finish_many(self, readers: Sequence[tuple[str, _creader.Reader]]) -> list[LinkView]:
        """finish() for the Readers of run_many(): each one's summary under its name,
        then the totals of all."""
        out = self._out
        self._end = float("inf")
        self._renew_budget()
        for (name, reader), view in zip(readers, self.views):
            self._take(reader.poll_batch(0), view, name)
        if self._redraw and self._drawn_lines:
            print(file=out)
        for (name, reader), view in zip(readers, self.views):
            print(file=out)
            if len(readers) > 1:
                print(f"{name}:", file=out)
            stats = reader.stats()
            view.opens = int(stats["opens"])
            print(view.summary(self.elapsed, reader.dropped(), stats), file=out)
        if len(readers) > 1:
            print(file=out)
            print(totals_line(self.views, self.elapsed), file=out)
        return self.views

    def _draw(self, lines: list[str]) -> None:
        out = self._out
        if not self._redraw:
            print("\n".join(lines), file=out, flush=True)
            return
        # Redrawn in place, each line cut so that it cannot wrap.
        width = shutil.get_terminal_size().columns - 1
        back = f"\x1b[{self._drawn_lines - 1}F" if self._drawn_lines > 1 else ""
        block = "\n".join(f"{line[:width]}\x1b[K" for line in lines)
        print(f"{back}\r{block}", end="", file=out, flush=True)
        self._drawn_lines = len(lines)

    def _take_ready(self, readers: Sequence[tuple[str, _creader.Reader]], timeout_ms: int) -> None:
        """Takes the frames of every Reader that has some, waiting up to `timeout_ms`
        for the first."""
        if len(readers) == 1:
            name, reader = readers[0]
            self._take(reader.poll_batch(timeout_ms), self.views[0], name)
            return
        select.select([reader.fileno() for _, reader in readers], [], [], timeout_ms / 1000)
        for (name, reader), view in zip(readers, self.views):
            self._take(reader.poll_batch(0), view, name)

    def _take(self, frames: list[_creader.Frame], view: LinkView, name: str) -> None:
        # The wall clock: frames and pings are stamped with it (ts_ns, as the header defines it).
        began = time.monotonic()
        view.add(frames, time.time_ns(), min(began + self._decode_left_s, self._end))
        self._decode_left_s -= time.monotonic() - began
        if self._show_frames and frames:
            prefix = f"{name}: " if name else ""
            print("\n".join(prefix + describe(f) for f in frames), file=self._out, flush=True)


def _starts_as_an_index(path: str) -> bool:
    try:
        with open(path, "rb") as file:
            return rx_index.is_index(file.read(len(rx_index.MAGIC)))
    except OSError:
        return False  # the Reader says what is wrong with it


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
    if stat.S_ISREG(mode) and _starts_as_an_index(device):
        raise CommandError(rx_index.not_a_capture(device))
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
