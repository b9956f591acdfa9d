"""`creader plot`: a picture of a capture: frames/s per stream over time (from
the frames' own timestamps), payload sizes, and sequence gaps marked.

matplotlib is an optional extra (pip install 'kelpo-creader[plot]').
"""

from __future__ import annotations

import array
import dataclasses
import importlib
import math
import os
import sys
from typing import Any, TextIO

from creader.capture import SAMPLE_CAPTURE, Summary, capture_name, decode_pieces, open_capture, read_pieces
from creader.errors import CommandError, path_error
from creader.seq_gaps import Jump, SeqGaps

WIDTH_IN, HEIGHT_IN, DPI = 8.0, 5.0, 100  # 800 x 500 pixels
MIN_BINS, MAX_BINS = 8, 200


@dataclasses.dataclass
class StreamSeries:
    # Compact columns: a capture of millions of frames stays a few bytes per frame.
    ts_ns: array.array[int] = dataclasses.field(default_factory=lambda: array.array("q"))
    sizes: array.array[int] = dataclasses.field(default_factory=lambda: array.array("L"))

    def times_s(self, origin_ns: int) -> list[float]:
        return [(ts - origin_ns) / 1e9 for ts in self.ts_ns]


@dataclasses.dataclass
class CaptureSeries:
    streams: dict[int, StreamSeries]
    jumps: list[Jump]
    summary: Summary

    @property
    def origin_ns(self) -> int:
        return min((min(s.ts_ns) for s in self.streams.values()), default=0)


def load(path: str | None) -> CaptureSeries:
    summary = Summary()
    streams: dict[int, StreamSeries] = {}
    gaps = SeqGaps()
    jumps = []
    with open_capture(path) as source:
        for frame in decode_pieces(read_pieces(source, capture_name(path)), summary):
            series = streams.setdefault(frame.stream_id, StreamSeries())
            series.ts_ns.append(frame.ts_ns)
            series.sizes.append(len(frame.payload))
            if jump := gaps.add(frame.stream_id, frame.seq, frame.ts_ns):
                jumps.append(jump)
    return CaptureSeries(dict(sorted(streams.items())), jumps, summary)


def bin_width_s(span_s: float, frames: int) -> float:
    """A round bin width giving about sqrt(frames) bins, so rates are neither all noise nor one bar."""
    bins = min(MAX_BINS, max(MIN_BINS, round(math.sqrt(frames))))
    raw = max(span_s, 1e-6) / bins
    decade = 10 ** math.floor(math.log10(raw))
    width: float = next(step * decade for step in (1, 2, 5, 10) if step * decade >= raw)
    return width


def rates(times_s: list[float], width: float, bins: int) -> list[float]:
    counts = [0] * bins
    for t in times_s:
        counts[min(bins - 1, int(t / width))] += 1
    return [n / width for n in counts]


def require_pyplot() -> Any:
    # Through import_module, so that the tool type-checks without the optional extra.
    try:
        matplotlib = importlib.import_module("matplotlib")
    except ImportError:
        raise CommandError("plot needs matplotlib: pip install 'kelpo-creader[plot]'") from None
    matplotlib.use("Agg")  # files only; no display needed
    return importlib.import_module("matplotlib.pyplot")


def draw(pyplot: Any, capture: CaptureSeries, title: str, output: str) -> None:
    origin = capture.origin_ns
    times = {sid: series.times_s(origin) for sid, series in capture.streams.items()}
    span = max((max(t) for t in times.values()), default=0.0)
    width = bin_width_s(span, capture.summary.frames)
    bins = max(1, math.ceil(span / width + 1e-9) + (1 if span == 0 else 0))
    edges = [i * width for i in range(bins + 1)]

    figure, (rate_axes, size_axes) = pyplot.subplots(
        2, 1, sharex=True, figsize=(WIDTH_IN, HEIGHT_IN), dpi=DPI, height_ratios=(3, 2)
    )
    for sid, series in capture.streams.items():
        per_bin = rates(times[sid], width, bins)
        line = rate_axes.stairs(per_bin, edges, label=f"stream {sid}", linewidth=1.5)
        size_axes.plot(times[sid], series.sizes, ".", markersize=4, color=line.get_edgecolor())
    for jump in capture.jumps:
        t = (jump.ts_ns - origin) / 1e9
        for axes in (rate_axes, size_axes):
            axes.axvline(t, color="red", linestyle="--", linewidth=0.8)
        label = f"s{jump.stream_id}: {jump.missing} missing" if jump.missing else f"s{jump.stream_id}: restart"
        rate_axes.annotate(label, (t, 1), xycoords=("data", "axes fraction"), xytext=(3, -12),
                           textcoords="offset points", color="red", fontsize=8)
    rate_axes.set_ylabel(f"frames/s ({width * 1e3:g} ms bins)")
    rate_axes.legend(loc="lower right", fontsize=8)
    rate_axes.set_title(title, fontsize=10)
    size_axes.set_ylabel("payload bytes")
    size_axes.set_xlabel("time since first frame (s)")
    for axes in (rate_axes, size_axes):
        axes.grid(True, alpha=0.3)
    figure.tight_layout()
    try:
        figure.savefig(output, dpi=DPI)
    except OSError as error:
        raise path_error(output, error) from None
    finally:
        pyplot.close(figure)


def run(path: str | None, output: str, out: TextIO | None = None) -> int:
    out = out or sys.stdout
    pyplot = require_pyplot()
    capture = load(path)
    if not capture.streams:
        raise CommandError(f"{path or SAMPLE_CAPTURE}: no frames to plot")
    summary = capture.summary
    missing = sum(j.missing for j in capture.jumps)
    name = os.path.basename(path) if path and path != "-" else (path or SAMPLE_CAPTURE)
    title = (
        f"{name}: {summary.frames} frames, {len(capture.streams)} streams, "
        f"sequence gaps {len(capture.jumps)} ({missing} missing), bad chunks {summary.bad_chunks}"
    )
    draw(pyplot, capture, title, output)
    print(f"wrote {output}", file=out)
    return 0
