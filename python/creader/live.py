"""The live view of a link shared by `monitor` and `demo`: per-stream rates,
sequence gaps, the Reader's own counters, a status line per interval and a
summary at the end.

It only reads from the Reader unless pings are asked for; pings go out on
stream 100 and the peer's answers come back on stream 101.
"""

from __future__ import annotations

import shutil
import sys
import time
from collections.abc import Mapping
from typing import TextIO

import _creader

from creader.frame_text import describe
from creader.seq_gaps import SeqGaps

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


def watch(
    reader: _creader.Reader,
    seconds: float | None,
    out: TextIO | None = None,
    *,
    ping: bool = False,
    one_way_latency: bool = False,
    show_frames: bool = False,
) -> LinkView:
    """Runs the view over a started Reader for `seconds` (None: until Ctrl-C),
    stops the Reader and prints the summary."""
    out = out or sys.stdout
    # A status line redrawn in place, unless frames are printed between them.
    live = out.isatty() and not show_frames
    view = LinkView(one_way_latency)
    start = time.monotonic()
    end = float("inf") if seconds is None else start + seconds
    next_ping = start if ping else float("inf")
    next_status = start + STATUS_INTERVAL_S

    def take(frames: list[_creader.Frame]) -> None:
        view.add(frames, time.monotonic_ns())
        if show_frames and frames:
            print("\n".join(describe(f) for f in frames), file=out, flush=True)

    try:
        while (now := time.monotonic()) < end:
            if now >= next_ping:
                reader.send(PING_STREAM, view.pings_sent, time.monotonic_ns(), b"ping")
                view.pings_sent += 1
                next_ping += PING_INTERVAL_S
            if now >= next_status:
                line = view.status_line(now - start, STATUS_INTERVAL_S, reader.dropped(), reader.stats())
                if live:  # one line redrawn in place, so it must not wrap
                    line = f"\r{line[: shutil.get_terminal_size().columns - 1]}\x1b[K"
                print(line, end="" if live else "\n", file=out, flush=True)
                next_status += STATUS_INTERVAL_S
            timeout_ms = max(1, int(1000 * (min(next_ping, next_status, end) - time.monotonic())))
            take(reader.poll_batch(timeout_ms))
    except KeyboardInterrupt:
        pass
    finally:
        elapsed = time.monotonic() - start
        reader.stop()
        take(reader.poll_batch(0))
    if live:
        print(file=out)
    print(file=out)
    stats = reader.stats()
    view.opens = int(stats["opens"])
    print(view.summary(elapsed, reader.dropped(), stats), file=out)
    return view
