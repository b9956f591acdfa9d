"""A picture of a capture: frames/s per stream over time (from the frames' own
timestamps), each stream in a panel of its own, so that streams at equal
rates stay apart; payload sizes per stream (least, mean and most per time
bin); sequence gaps marked where they happened, with the frames missing.

Everything drawn is binned first (numpy.histogram), so the picture costs the
same whatever the number of frames, and the frames are held as a few numpy
columns per stream, never as objects.

    series = load(capture)            # a creader.capture.Capture
    figure = draw(pyplot, series, title)
    figure.savefig("capture.png")
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable
from typing import Any

import numpy as np

from creader.capture import Capture, Summary

SEQ_MODULUS = 1 << 32
WIDTH_IN, DPI = 8.0, 100  # 800 pixels wide
RATE_PANEL_IN, SIZE_PANEL_IN, MARGINS_IN = 1.25, 1.8, 1.0
MAX_PANELS = 6  # more streams share panels, told apart by line style
MIN_BINS, MAX_BINS = 8, 300
LABEL_SPACING_PX = 64  # labels of gaps closer than this are one label
LINE_STYLES = ("-", "--", ":", "-.")


@dataclasses.dataclass
class Gaps:
    """One stream's sequence gaps: where (the time of the frame after each)
    and how many frames went missing (0 for a restart: a step back)."""

    times: list[np.ndarray] = dataclasses.field(default_factory=list)
    missing: list[np.ndarray] = dataclasses.field(default_factory=list)
    repeats: int = 0  # the same seq again: no gap

    def at(self) -> np.ndarray:
        return np.concatenate(self.times) if self.times else np.zeros(0)

    def counts(self) -> np.ndarray:
        return np.concatenate(self.missing) if self.missing else np.zeros(0, np.int64)


@dataclasses.dataclass
class StreamSeries:
    """One stream's frames: times in seconds from the capture's first frame,
    payload sizes, and gaps."""

    times: list[np.ndarray] = dataclasses.field(default_factory=list)
    sizes: list[np.ndarray] = dataclasses.field(default_factory=list)
    gaps: Gaps = dataclasses.field(default_factory=Gaps)
    last_seq: int | None = None

    def add(self, times: np.ndarray, seq: np.ndarray, sizes: np.ndarray) -> None:
        self.times.append(times)
        self.sizes.append(sizes)
        seq = seq.astype(np.int64)
        previous = np.empty_like(seq)
        previous[1:] = seq[:-1]
        previous[0] = seq[0] - 1 if self.last_seq is None else self.last_seq
        self.last_seq = int(seq[-1])
        step = (seq - previous) % SEQ_MODULUS
        self.gaps.repeats += int(np.count_nonzero(step == 0))
        jumps = np.flatnonzero((step != 1) & (step != 0))
        if len(jumps):
            forward = step[jumps] < SEQ_MODULUS // 2  # a longer forward jump is read as a restart
            self.gaps.times.append(times[jumps])
            self.gaps.missing.append(np.where(forward, step[jumps] - 1, 0))

    def settle(self) -> None:
        """One array per column, instead of one per piece."""
        self.times = [np.concatenate(self.times)]
        self.sizes = [np.concatenate(self.sizes)]


@dataclasses.dataclass
class CaptureSeries:
    streams: dict[int, StreamSeries]
    summary: Summary

    def gap_totals(self) -> tuple[int, int, int, int]:
        """Gaps with frames missing, the frames missing, restarts, repeats."""
        counts = [s.gaps.counts() for s in self.streams.values()]
        gaps = sum(int(np.count_nonzero(c)) for c in counts)
        missing = sum(int(c.sum()) for c in counts)
        restarts = sum(int(np.count_nonzero(c == 0)) for c in counts)
        repeats = sum(s.gaps.repeats for s in self.streams.values())
        return gaps, missing, restarts, repeats


def load(capture: Capture, progress: Callable[[int], None] | None = None) -> CaptureSeries:
    """The columns the picture needs, per stream, from a capture read in
    pieces; times count from the earliest frame."""
    summary = Summary()
    streams: dict[int, StreamSeries] = {}
    origin: int | None = None
    for batch in capture.batches(summary, progress=progress):
        columns = batch.columns
        if not len(columns):
            continue
        sid = np.frombuffer(columns.stream_id, dtype=np.uint32)
        ts = np.frombuffer(columns.ts_ns, dtype=np.int64)
        if origin is None:
            origin = int(ts[0])
        # In floating point: a peer's wild timestamps must not wrap around.
        times = (ts.astype(np.float64) - origin) / 1e9
        seq = np.frombuffer(columns.seq, dtype=np.uint32)
        sizes = np.diff(np.frombuffer(columns.offsets, dtype=np.uint64)).astype(np.uint32)
        for stream in np.unique(sid).tolist():
            rows = sid == stream
            streams.setdefault(stream, StreamSeries()).add(times[rows], seq[rows], sizes[rows])
    for series in streams.values():
        series.settle()
    earliest = min((float(s.times[0].min()) for s in streams.values()), default=0.0)
    for series in streams.values():  # from the earliest frame, which need not be the first
        series.times[0] -= earliest
        for gap_times in series.gaps.times:
            gap_times -= earliest
    return CaptureSeries(dict(sorted(streams.items())), summary)


def bin_count(frames: int) -> int:
    """About sqrt(frames) bins, so rates are neither all noise nor one bar."""
    return min(MAX_BINS, max(MIN_BINS, round(math.sqrt(frames))))


def per_bin_sizes(times_s: np.ndarray, sizes: np.ndarray, edges: np.ndarray) -> tuple[np.ndarray, ...]:
    """Least, mean and most payload size in each bin (NaN where a bin is empty)."""
    bins = len(edges) - 1
    at = np.minimum((times_s / (edges[1] - edges[0])).astype(np.int64), bins - 1)
    count = np.bincount(at, minlength=bins)
    total = np.bincount(at, weights=sizes, minlength=bins)
    least = np.full(bins, np.inf)
    most = np.full(bins, -np.inf)
    np.minimum.at(least, at, sizes)
    np.maximum.at(most, at, sizes)
    empty = count == 0
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = total / count
    for values in (least, mean, most):
        values[empty] = np.nan
    return least, mean, most


def gap_labels(times_s: np.ndarray, missing: np.ndarray, min_spacing_s: float) -> list[tuple[float, str]]:
    """One label per run of gaps closer together than `min_spacing_s`, at the
    run's first gap: its frames missing, and how many gaps it holds. Runs
    start at least `min_spacing_s` apart, so labels narrower than that never
    overlap."""
    order = np.argsort(times_s, kind="stable")
    times_s, missing = times_s[order], missing[order]
    labels = []
    start = 0
    while start < len(times_s):
        end = int(np.searchsorted(times_s, times_s[start] + min_spacing_s, side="left"))
        end = max(end, start + 1)
        lost = int(missing[start:end].sum())
        count = end - start
        text = f"-{short(lost)}" if lost else "restart"
        if count > 1:
            text = f"{count}\u00d7 {text}"
        labels.append((float(times_s[start]), text))
        start = end
    return labels


def bin_label(width_s: float) -> str:
    return f"{width_s:.3g} s" if width_s >= 1 else f"{width_s * 1e3:.3g} ms"


def short(count: int) -> str:
    if count >= 10_000_000:
        return f"{count // 1_000_000}M"
    if count >= 10_000:
        return f"{count // 1000}k"
    return str(count)


def panels_for(stream_ids: list[int]) -> list[list[int]]:
    """Streams per rate panel: one each, or shared evenly beyond MAX_PANELS."""
    panels = min(len(stream_ids), MAX_PANELS)
    each, more = divmod(len(stream_ids), panels)
    bounds = [0]
    for panel in range(panels):
        bounds.append(bounds[-1] + each + (panel < more))
    return [stream_ids[a:b] for a, b in zip(bounds, bounds[1:])]


def draw(pyplot: Any, series: CaptureSeries, title: str) -> Any:
    """The figure: a rate panel per stream (or group of streams), then the
    payload sizes. The caller saves and closes it."""
    times_s = {sid: s.times[0] for sid, s in series.streams.items()}
    span = max(float(t.max()) for t in times_s.values())
    span = span or 1e-3  # every frame at one instant: a millisecond's bins
    # Bins of equal width from the first frame to the last, none of them partial.
    bins = bin_count(series.summary.frames)
    edges = np.linspace(0.0, span, bins + 1)
    width = float(edges[1])

    panels = panels_for(list(series.streams))
    height = MARGINS_IN + RATE_PANEL_IN * len(panels) + SIZE_PANEL_IN
    figure, axes = pyplot.subplots(
        len(panels) + 1,
        1,
        sharex=True,
        figsize=(WIDTH_IN, height),
        dpi=DPI,
        height_ratios=[RATE_PANEL_IN] * len(panels) + [SIZE_PANEL_IN],
        squeeze=False,
    )
    axes = axes[:, 0]
    size_axes = axes[-1]
    colors = pyplot.rcParams["axes.prop_cycle"].by_key()["color"]
    spacing_s = LABEL_SPACING_PX / (WIDTH_IN * DPI * 0.8) * span  # the plot area is ~80% of the width
    for panel, (rate_axes, sids) in enumerate(zip(axes, panels)):
        top = 0.0
        for k, sid in enumerate(sids):
            color = colors[list(series.streams).index(sid) % len(colors)]
            style = LINE_STYLES[k % len(LINE_STYLES)]
            counts, _ = np.histogram(times_s[sid], bins=bins, range=(0.0, span))
            rates = counts / width
            top = max(top, float(rates.max()))
            rate_axes.stairs(rates, edges, color=color, linestyle=style, linewidth=1.3, label=f"stream {sid}")
            gaps = series.streams[sid].gaps
            gap_times = gaps.at()
            if len(gap_times):
                rate_axes.scatter(
                    gap_times, np.full(len(gap_times), 0.97), marker="v", s=18, color="red", zorder=3,
                    transform=rate_axes.get_xaxis_transform(), clip_on=False,
                )
                for t, text in gap_labels(gap_times, gaps.counts(), spacing_s):
                    rate_axes.annotate(
                        text, (t, 0.97), xycoords=("data", "axes fraction"), xytext=(2, -4),
                        textcoords="offset points", ha="left", va="top", color="red", fontsize=7,
                    )
            least, mean, most = per_bin_sizes(times_s[sid], series.streams[sid].sizes[0], edges)
            size_axes.fill_between(
                edges, np.append(least, least[-1]), np.append(most, most[-1]), step="post", color=color, alpha=0.25,
                linewidth=0,
            )
            # A line that breaks where a bin has no frames, rather than dropping to 0.
            size_axes.plot(
                edges, np.append(mean, mean[-1]), drawstyle="steps-post", color=color, linestyle=style, linewidth=1.0
            )
        rate_axes.set_ylim(0, max(top, 1.0) * 1.45)  # room for the gap labels above the line
        rate_axes.set_ylabel("frames/s", fontsize=8)
        rate_axes.legend(loc="lower left", fontsize=7, frameon=False, ncols=len(sids))
        rate_axes.grid(True, alpha=0.3)
        if panel == 0:
            rate_axes.set_title(title, fontsize=9)
    size_axes.set_ylabel("payload bytes\n(least, mean, most)", fontsize=8)
    size_axes.set_xlabel(f"time since first frame (s); {bin_label(width)} bins; \u25bc sequence gap, frames missing")
    size_axes.grid(True, alpha=0.3)
    size_axes.set_xlim(0, span)
    figure.tight_layout()
    return figure
