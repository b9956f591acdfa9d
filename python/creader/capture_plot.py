"""A picture of a capture: frames/s per stream over time (from the frames' own
timestamps), each stream in a panel of its own, so that streams at equal
rates stay apart; payload sizes per stream (least, mean and most per time
bin); sequence gaps marked where they happened, with the frames missing.

Beyond MAX_SERIES streams, the busiest MAX_SERIES - 1 are drawn each and all
the others are summed into one series, in a panel of its own, whose legend
says how many streams it holds and their sequence gaps: a picture of
thousands of lines would be unreadable, and would cost time and memory for
each of them.

Everything drawn is binned first (numpy.histogram), so the picture costs the
same whatever the number of frames, and the frames are held as a few numpy
columns, never as objects, whatever the number of streams.

    series = load(capture)            # a creader.capture.Capture
    figure = draw(pyplot, series, title)
    figure.savefig("capture.png")
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from creader.capture import Capture, Summary

SEQ_MODULUS = 1 << 32
WIDTH_IN, DPI = 8.0, 100  # 800 pixels wide
RATE_PANEL_IN, SIZE_PANEL_IN, MARGINS_IN = 1.25, 1.8, 1.0
MAX_PANELS = 6  # more streams share panels, told apart by line style
MAX_SERIES = 8  # streams drawn each; beyond, the busiest but one, and the rest summed
MIN_BINS, MAX_BINS = 8, 300
LABEL_SPACING_PX = 64  # labels of gaps closer than this are one label
LINE_STYLES = ("-", "--", ":", "-.")
SUMMED_COLOR = "0.35"


def counted(count: int, one: str, many: str | None = None) -> str:
    return f"{count} {one if count == 1 else many or one + 's'}"


@dataclasses.dataclass
class Gaps:
    """Sequence gaps of any number of streams: whose, where (the time of the
    frame after each) and how many frames went missing (0 for a restart: a
    step back); and how often a seq came again, which is no gap."""

    stream_id: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros(0, np.uint32))
    times: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros(0))
    missing: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros(0, np.int64))
    repeats: int = 0

    def where(self, rows: np.ndarray) -> Gaps:
        """The gaps of the rows chosen (repeats are not told apart by stream)."""
        return Gaps(self.stream_id[rows], self.times[rows], self.missing[rows])

    def totals(self) -> tuple[int, int, int]:
        """Gaps with frames missing, the frames missing, restarts."""
        lost = int(np.count_nonzero(self.missing))
        return lost, int(self.missing.sum()), len(self.missing) - lost


class GapFinder:
    """Sequence gaps per stream, found piece by piece in numpy: each piece's
    frames sorted by stream (stably, so each stream's stay in order), each
    stream's first frame in a piece following on from its last in the
    pieces before."""

    def __init__(self) -> None:
        self.known = np.zeros(0, np.uint32)  # streams seen, sorted
        self.last_seq = np.zeros(0, np.int64)  # the last seq of each
        self.found: list[tuple[np.ndarray, np.ndarray, np.ndarray]] = []
        self.repeats = 0

    def add(self, stream_id: np.ndarray, times: np.ndarray, seq: np.ndarray) -> None:
        if not len(stream_id):
            return
        order = np.argsort(stream_id, kind="stable")
        sid, seq, times = stream_id[order], seq[order].astype(np.int64), times[order]
        starts = np.flatnonzero(np.concatenate(([True], sid[1:] != sid[:-1])))
        ends = np.append(starts[1:], len(sid)) - 1
        streams = sid[starts]
        at = np.searchsorted(self.known, streams)
        seen = at < len(self.known)
        seen[seen] = self.known[at[seen]] == streams[seen]
        previous = np.empty_like(seq)
        previous[1:] = seq[:-1]
        previous[starts] = seq[starts] - 1  # a stream's very first frame is no gap
        previous[starts[seen]] = self.last_seq[at[seen]]
        self.last_seq[at[seen]] = seq[ends[seen]]
        self.known = np.insert(self.known, at[~seen], streams[~seen])
        self.last_seq = np.insert(self.last_seq, at[~seen], seq[ends[~seen]])

        step = (seq - previous) % SEQ_MODULUS
        self.repeats += int(np.count_nonzero(step == 0))
        jumps = np.flatnonzero((step != 1) & (step != 0))
        if len(jumps):
            forward = step[jumps] < SEQ_MODULUS // 2  # a longer forward jump is read as a restart
            self.found.append((sid[jumps], times[jumps], np.where(forward, step[jumps] - 1, 0)))

    def gaps(self) -> Gaps:
        if not self.found:
            return Gaps(repeats=self.repeats)
        sid, times, missing = (np.concatenate(column) for column in zip(*self.found))
        return Gaps(sid, times, missing, self.repeats)


@dataclasses.dataclass
class CaptureSeries:
    """The frames as columns in capture order (stream, seconds from the
    capture's earliest frame, payload size), the streams with their frame
    counts, and the sequence gaps."""

    stream_id: np.ndarray
    times: np.ndarray
    sizes: np.ndarray
    streams: np.ndarray  # the stream ids, sorted
    frames: np.ndarray  # frames of each
    gaps: Gaps
    summary: Summary

    def gap_totals(self) -> tuple[int, int, int, int]:
        """Gaps with frames missing, the frames missing, restarts, repeats."""
        return (*self.gaps.totals(), self.gaps.repeats)


class Column:
    """A column grown piece by piece. Small pieces are gathered into blocks as
    they come, and the blocks let go one by one as they are joined, so that
    the column is held little more than once at any time."""

    BLOCK_BYTES = 4 << 20

    def __init__(self, dtype: Any) -> None:
        self.dtype = np.dtype(dtype)  # of its pieces
        self.blocks: list[np.ndarray] = []
        self.pieces: list[np.ndarray] = []
        self.piece_bytes = 0

    def append(self, piece: np.ndarray) -> None:
        self.pieces.append(piece)
        self.piece_bytes += piece.nbytes
        if self.piece_bytes >= self.BLOCK_BYTES:
            self.gather()

    def gather(self) -> None:
        if self.pieces:
            self.blocks.append(np.concatenate(self.pieces))
            self.pieces.clear()
            self.piece_bytes = 0

    def joined(self) -> np.ndarray:
        self.gather()
        column = np.empty(sum(len(block) for block in self.blocks), self.dtype)
        at = 0
        self.blocks.reverse()
        while self.blocks:
            block = self.blocks.pop()
            column[at : at + len(block)] = block
            at += len(block)
        return column


def load(capture: Capture, progress: Callable[[int], None] | None = None) -> CaptureSeries:
    """The columns the picture needs from a capture read in pieces; times
    count from the earliest frame."""
    summary = Summary()
    finder = GapFinder()
    stream_id, times, sizes = Column(np.uint32), Column(np.float64), Column(np.uint32)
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
        piece_times = (ts.astype(np.float64) - origin) / 1e9
        finder.add(sid, piece_times, np.frombuffer(columns.seq, dtype=np.uint32))
        stream_id.append(sid.copy())  # not a view that keeps the whole piece's columns
        times.append(piece_times)
        sizes.append(np.diff(np.frombuffer(columns.offsets, dtype=np.uint64)).astype(np.uint32))
    all_times = times.joined()
    gaps = finder.gaps()
    if len(all_times):  # from the earliest frame, which need not be the first
        earliest = float(all_times.min())
        all_times -= earliest
        gaps.times -= earliest
    all_streams = stream_id.joined()
    streams, frames = np.unique(all_streams, return_counts=True)
    return CaptureSeries(all_streams, all_times, sizes.joined(), streams, frames, gaps, summary)


@dataclasses.dataclass(frozen=True)
class Selection:
    """The streams drawn each (in stream order), and those summed into one."""

    drawn: list[int]
    summed: list[int]
    summed_frames: int


def select_streams(streams: Sequence[int], frames: Sequence[int], most: int = MAX_SERIES) -> Selection:
    """Every stream when there are at most `most`; else the `most` - 1 with
    the most frames (of equal ones, the lower id), the rest summed."""
    if most < 2:
        raise ValueError(f"most must be at least 2, not {most}")
    if len(streams) != len(frames):
        raise ValueError(f"streams and frames differ in length ({len(streams)} and {len(frames)})")
    ids = np.asarray(streams, dtype=np.int64)
    counts = np.asarray(frames, dtype=np.int64)
    if len(ids) <= most:
        return Selection(sorted(ids.tolist()), [], 0)
    busiest = np.lexsort((ids, -counts))  # by frames, most first; then by id
    drawn, summed = busiest[: most - 1], busiest[most - 1 :]
    return Selection(sorted(ids[drawn].tolist()), sorted(ids[summed].tolist()), int(counts[summed].sum()))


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


def panels_for(items: list[int], panels: int = MAX_PANELS) -> list[list[int]]:
    """Items per rate panel: one each, or shared evenly beyond `panels`."""
    panels = min(len(items), panels)
    each, more = divmod(len(items), panels)
    bounds = [0]
    for panel in range(panels):
        bounds.append(bounds[-1] + each + (panel < more))
    return [items[a:b] for a, b in zip(bounds, bounds[1:])]


@dataclasses.dataclass
class Line:
    """One series drawn: a stream, or (`stream` None) the streams not drawn
    on their own, summed."""

    label: str
    color: Any
    stream: int | None
    gaps: Gaps = dataclasses.field(default_factory=Gaps)


def rows_of(line: Line, stream_id: np.ndarray, drawn: list[int]) -> np.ndarray:
    """Which rows (frames or gaps, by their streams) are the line's: a mask,
    in numpy whatever the number of streams."""
    if line.stream is not None:
        mask: np.ndarray = stream_id == line.stream
        return mask
    return np.isin(stream_id, drawn, invert=True)


def lines_for(series: CaptureSeries, colors: list[Any]) -> tuple[list[Line], list[int]]:
    """The series to draw, the streams summed last if any; and the streams
    drawn on their own."""
    selection = select_streams(series.streams.tolist(), series.frames.tolist())
    drawn = selection.drawn
    lines = [Line(f"stream {sid}", colors[k % len(colors)], sid) for k, sid in enumerate(drawn)]
    if selection.summed:
        lines.append(Line("", SUMMED_COLOR, None))
    for line in lines:
        line.gaps = series.gaps.where(rows_of(line, series.gaps.stream_id, drawn))
    if selection.summed:
        lost, missing, restarts = lines[-1].gaps.totals()
        told = f"{counted(lost, 'sequence gap')} ({missing} missing)"
        told += f", {counted(restarts, 'restart')}" if restarts else ""
        frames = counted(selection.summed_frames, "frame")
        lines[-1].label = f"{len(selection.summed)} other streams summed ({frames}): {told}"
    return lines, drawn


def draw(pyplot: Any, series: CaptureSeries, title: str) -> Any:
    """The figure: a rate panel per stream (or group of streams; beyond
    MAX_SERIES streams, the busiest and then the rest summed), then the
    payload sizes. The caller saves and closes it."""
    span = float(series.times.max())
    span = span or 1e-3  # every frame at one instant: a millisecond's bins
    # Bins of equal width from the first frame to the last, none of them partial.
    bins = bin_count(series.summary.frames)
    edges = np.linspace(0.0, span, bins + 1)
    width = float(edges[1])

    lines, drawn = lines_for(series, pyplot.rcParams["axes.prop_cycle"].by_key()["color"])
    each = list(range(len(drawn)))
    # The streams summed have a panel of their own: their sum would dwarf any one stream.
    panels = panels_for(each, MAX_PANELS - 1) + [[len(drawn)]] if len(lines) > len(drawn) else panels_for(each)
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
    spacing_s = LABEL_SPACING_PX / (WIDTH_IN * DPI * 0.8) * span  # the plot area is ~80% of the width
    for panel, (rate_axes, members) in enumerate(zip(axes, panels)):
        top = 0.0
        for k, member in enumerate(members):
            line = lines[member]
            style = LINE_STYLES[k % len(LINE_STYLES)]
            rows = rows_of(line, series.stream_id, drawn)
            times_s = series.times[rows]
            counts, _ = np.histogram(times_s, bins=bins, range=(0.0, span))
            rates = counts / width
            top = max(top, float(rates.max()))
            rate_axes.stairs(rates, edges, color=line.color, linestyle=style, linewidth=1.3, label=line.label)
            if len(line.gaps.times):
                rate_axes.scatter(
                    line.gaps.times, np.full(len(line.gaps.times), 0.97), marker="v", s=18, color="red", zorder=3,
                    transform=rate_axes.get_xaxis_transform(), clip_on=False,
                )
                for t, text in gap_labels(line.gaps.times, line.gaps.missing, spacing_s):
                    rate_axes.annotate(
                        text, (t, 0.97), xycoords=("data", "axes fraction"), xytext=(2, -4),
                        textcoords="offset points", ha="left", va="top", color="red", fontsize=7,
                    )
            least, mean, most = per_bin_sizes(times_s, series.sizes[rows], edges)
            size_axes.fill_between(
                edges, np.append(least, least[-1]), np.append(most, most[-1]), step="post", color=line.color,
                alpha=0.25, linewidth=0,
            )
            # A line that breaks where a bin has no frames, rather than dropping to 0.
            size_axes.plot(
                edges, np.append(mean, mean[-1]), drawstyle="steps-post", color=line.color, linestyle=style,
                linewidth=1.0,
            )
        rate_axes.set_ylim(0, max(top, 1.0) * 1.45)  # room for the gap labels above the line
        rate_axes.set_ylabel("frames/s", fontsize=8)
        rate_axes.legend(loc="lower left", fontsize=7, frameon=False, ncols=len(members))
        rate_axes.grid(True, alpha=0.3)
        if panel == 0:
            rate_axes.set_title(title, fontsize=9)
    size_axes.set_ylabel("payload bytes\n(least, mean, most)", fontsize=8)
    size_axes.set_xlabel(f"time since first frame (s); {bin_label(width)} bins; \u25bc sequence gap, frames missing")
    size_axes.grid(True, alpha=0.3)
    size_axes.set_xlim(0, span)
    figure.tight_layout()
    return figure
