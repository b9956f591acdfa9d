"""A picture of payload fields over time: `creader plot --schema MAP --field
STREAM.FIELD ...`. Each field asked for gets a panel, against the frames'
own timestamps (ts_ns: nanoseconds since the Unix epoch, UTC); a field that
is a message (`imu.accel`) draws each of its numeric fields as a line of
that panel.

    wanted = resolve(schemas, ["imu.accel", "gps.speed_mps"])  # CommandError for a wrong name
    series = load(capture, wanted)
    figure = draw(pyplot, series, title)

Values are gathered per time bin as they are read (count, mean, least and
most, and the mean time of the bin's values), never kept one by one: when a
line needs more than BINS bins, each two neighbours become one, so the
picture costs the same memory whatever the length of the capture. A bin
holding one value draws it where it is; bins holding several draw their mean
with a band from the least to the most.

Payloads that did not decode are counted per stream with the reason, and
draw nothing.
"""

from __future__ import annotations

import dataclasses
import datetime
import importlib
import math
from collections import Counter
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from creader import schema
from creader.capture import Capture, Summary
from creader.errors import CommandError

BINS = 2048  # per line, at most; at least half of them once the capture is longer
MAX_FIELDS = 16  # panels in one picture
MAX_LINES = 8  # lines in one panel: a message with more numeric fields is named field by field
LISTED = 12  # fields named in a message about a wrong one
WIDTH_IN, DPI = 8.0, 100
PANEL_IN, MARGINS_IN = 1.7, 1.1
MARKERS_UP_TO = 120  # points drawn with a marker each when a line has no more


@dataclasses.dataclass(frozen=True)
class Leaf:
    """A column of a stream's decoded table: its dotted name and its Arrow type."""

    name: str
    type: Any

    @property
    def numeric(self) -> bool:
        pa = _pa()
        return bool(pa.types.is_integer(self.type) or pa.types.is_floating(self.type) or pa.types.is_boolean(self.type))


@dataclasses.dataclass
class Wanted:
    """One --field: the stream, the field as asked, and the columns drawn (empty
    until known for a stream whose decoder is Python code)."""

    text: str
    stream: schema.Stream
    field: str
    columns: list[str]


def _pa() -> Any:
    # Through import_module: pyarrow has no type stubs.
    return importlib.import_module("pyarrow")


def leaves(arrow_schema: Any) -> list[Leaf]:
    """The payload's columns of a decoded table's schema, nested ones by dotted name."""
    pa = _pa()
    out: list[Leaf] = []

    def walk(name: str, type_: Any) -> None:
        if pa.types.is_struct(type_):
            for child in type_:
                walk(f"{name}.{child.name}", child.type)
        else:
            out.append(Leaf(name, type_))

    for field in arrow_schema:
        if field.name not in schema.COMMON_COLUMNS:
            walk(field.name, field.type)
    return out


def _listed(names: Sequence[str]) -> str:
    shown = ", ".join(names[:LISTED])
    return shown + (f", ... ({len(names)} in all)" if len(names) > LISTED else "") if names else "none"


def _type_text(type_: Any) -> str:
    pa = _pa()
    if pa.types.is_string(type_) or pa.types.is_large_string(type_):
        return "text (an enum or a string)"
    if pa.types.is_list(type_) or pa.types.is_large_list(type_):
        return f"a list of {type_.value_type}"
    return str(type_)


def _stream_of(schemas: schema.SchemaMap, text: str) -> tuple[schema.Stream, str]:
    """The stream `text` starts with (its name in the map, or its id) and the rest."""
    best: tuple[int, schema.Stream] | None = None
    for stream in schemas.values():
        for key in (stream.name, str(stream.stream_id)):
            if text.startswith(key + ".") and (best is None or len(key) > best[0]):
                best = (len(key), stream)
    if best is None:
        head = text.split(".", 1)[0]
        known = ", ".join(f"{s.name} ({s.stream_id})" for s in schemas.values())
        if "." not in text:
            raise CommandError(f"--field {text}: expected STREAM.FIELD (the streams of {schemas.source}: {known})")
        raise CommandError(f"--field {text}: no stream {head!r} in {schemas.source} (it has {known})")
    return best[1], text[best[0] + 1 :]


def _columns_for(text: str, stream: schema.Stream, field: str, found: list[Leaf]) -> list[str]:
    """The numeric columns `field` names among a stream's `found` columns: the
    field itself, or the numeric fields of the message it names."""
    renamed = f"{field}_" if field in schema.COMMON_COLUMNS else field
    exact = [leaf for leaf in found if leaf.name in (field, renamed)]
    under = exact or [leaf for leaf in found if leaf.name.startswith(renamed + ".")]
    if not under:
        names = [leaf.name for leaf in found]
        raise CommandError(f"--field {text}: {stream.name} has no field {field!r} (it has {_listed(names)})")
    numeric = [leaf for leaf in under if leaf.numeric]
    if not numeric:
        kinds = _type_text(exact[0].type) if exact else "a message without numbers"
        numbers = [leaf.name for leaf in found if leaf.numeric]
        raise CommandError(
            f"--field {text}: {kinds}, not a number (the numeric fields of {stream.name}: {_listed(numbers)})"
        )
    if len(numeric) > MAX_LINES:
        raise CommandError(
            f"--field {text}: {len(numeric)} numeric fields under it, more than a panel draws ({MAX_LINES}); "
            f"name them one by one ({_listed([leaf.name for leaf in numeric])})"
        )
    return [leaf.name for leaf in numeric]


def resolve(schemas: schema.SchemaMap, texts: Sequence[str]) -> list[Wanted]:
    """Each --field as the columns it draws; CommandError (one line) for a
    stream or field the map does not have, or a field that is no number. A
    stream decoded by Python code has its columns checked once they are known."""
    if len(texts) > MAX_FIELDS:
        raise CommandError(f"--field given {len(texts)} times; a picture holds at most {MAX_FIELDS} panels")
    wanted = []
    for text in texts:
        stream, field = _stream_of(schemas, text)
        if not field:
            raise CommandError(f"--field {text}: no field named after {stream.name}.")
        columns: list[str] = []
        if stream.kind != "python":
            columns = _columns_for(text, stream, field, leaves(stream.arrow_schema()))
        wanted.append(Wanted(text, stream, field, columns))
    return wanted


class Envelope:
    """One line's values in at most BINS time bins: per bin the count, the sum,
    the least and the most of the values, and the sum of their times
    (nanoseconds from the line's first value, in floating point: a peer's wild
    timestamps must not wrap around). Bins are 2**shift ns wide; when the
    values span more than BINS of them, they double."""

    def __init__(self) -> None:
        self.origin: int | None = None
        self.shift = 0
        self.first = 0  # the bin index of the arrays' first bin
        self.count = np.zeros(0, np.int64)
        self.total = np.zeros(0)
        self.least = np.zeros(0)
        self.most = np.zeros(0)
        self.times = np.zeros(0)
        self.earliest: int | None = None  # the earliest timestamp of a value, exactly

    @property
    def values(self) -> int:
        return int(self.count.sum())

    def add(self, ts_ns: np.ndarray, values: np.ndarray) -> None:
        keep = np.isfinite(values)
        ts_ns, values = ts_ns[keep], values[keep]
        if not len(values):
            return
        if self.origin is None:
            self.origin = int(ts_ns[0])
        low = int(ts_ns.min())
        self.earliest = low if self.earliest is None else min(self.earliest, low)
        rel = offsets_ns(ts_ns, self.origin)
        have = len(self.count) > 0
        lo_t, hi_t = float(rel.min()), float(rel.max())
        while True:
            width = float(2**self.shift)
            lo, hi = math.floor(lo_t / width), math.floor(hi_t / width)
            if have:
                lo, hi = min(lo, self.first), max(hi, self.first + len(self.count) - 1)
            if hi - lo < BINS:
                break
            self._coarsen()
        at = np.floor(rel / width).astype(np.int64)
        self._fold(lo, hi, at, np.ones(len(values), np.int64), values, values, values, rel)

    def _coarsen(self) -> None:
        """Bins twice as wide: each two neighbours become one."""
        self.shift += 1
        if not len(self.count):
            return
        at = (self.first + np.arange(len(self.count), dtype=np.int64)) >> 1  # floors, negatives too
        old = (self.count, self.total, self.least, self.most, self.times)
        self.count = np.zeros(0, np.int64)
        self._fold(int(at[0]), int(at[-1]), at, *old)

    def _fold(
        self, lo: int, hi: int, at: np.ndarray, count: np.ndarray, total: np.ndarray, least: np.ndarray,
        most: np.ndarray, times: np.ndarray,
    ) -> None:
        """The bins from `lo` to `hi`: the ones held, and those given at `at`."""
        size = hi - lo + 1
        new_count = np.zeros(size, np.int64)
        new_total, new_times = np.zeros(size), np.zeros(size)
        new_least, new_most = np.full(size, np.inf), np.full(size, -np.inf)
        if len(self.count):
            span = slice(self.first - lo, self.first - lo + len(self.count))
            new_count[span], new_total[span], new_times[span] = self.count, self.total, self.times
            new_least[span], new_most[span] = self.least, self.most
        where = at - lo
        new_count += np.bincount(where, weights=count, minlength=size).astype(np.int64)
        new_total += np.bincount(where, weights=total, minlength=size)
        new_times += np.bincount(where, weights=times, minlength=size)
        np.minimum.at(new_least, where, least)
        np.maximum.at(new_most, where, most)
        self.first = lo
        self.count, self.total, self.least, self.most, self.times = (
            new_count, new_total, new_least, new_most, new_times
        )

    def points(self, since_ns: int) -> tuple[np.ndarray, ...]:
        """Per non-empty bin: the mean time in seconds from `since_ns`, and the
        mean, least and most value."""
        full = self.count > 0
        count = self.count[full]
        offset = float((self.origin or 0) - since_ns)
        times = (self.times[full] / count + offset) / 1e9
        return times, self.total[full] / count, self.least[full], self.most[full]


def offsets_ns(ts_ns: np.ndarray, origin: int) -> np.ndarray:
    """`ts_ns` - `origin` in floating point: exact to the nanosecond where the
    difference is in int64's range, and no wrap-around where it is not."""
    approx = ts_ns.astype(np.float64) - float(origin)
    with np.errstate(over="ignore"):
        exact = (ts_ns - np.int64(origin)).astype(np.float64)
    return np.where(np.abs(approx) < 2.0**62, exact, approx)


@dataclasses.dataclass
class Line:
    column: str
    envelope: Envelope = dataclasses.field(default_factory=Envelope)


@dataclasses.dataclass
class Panel:
    wanted: Wanted
    lines: list[Line]


@dataclasses.dataclass
class FieldSeries:
    """What the picture draws: a panel per field asked for, the frames of each
    stream drawn and its payloads that did not decode, and the capture's summary."""

    panels: list[Panel]
    frames: Counter[int]
    bad: dict[int, Counter[str]]
    summary: Summary

    def earliest(self) -> int | None:
        found = [line.envelope.earliest for p in self.panels for line in p.lines if line.envelope.earliest is not None]
        return min(found) if found else None


def _as_floats(column: Any) -> np.ndarray:
    """A numeric column as float64, nulls as NaN (which draw nothing)."""
    pa = _pa()
    floats = column.cast(pa.float64())
    return np.asarray(floats.to_numpy(zero_copy_only=False), np.float64)


def load(capture: Capture, wanted: list[Wanted], progress: Callable[[int], None] | None = None) -> FieldSeries:
    """The fields asked for, read from the capture piece by piece."""
    pa = _pa()
    panels = [Panel(w, [Line(c) for c in w.columns]) for w in wanted]
    streams = {w.stream.stream_id: w.stream for w in wanted}
    frames: Counter[int] = Counter()
    bad: dict[int, Counter[str]] = {sid: Counter() for sid in streams}
    summary = Summary()
    for batch in capture.batches(summary, progress=progress):
        if not len(batch.columns):
            continue
        for sid, stream in streams.items():
            decoded = stream.to_arrow(batch.columns)
            table = decoded.table
            if not table.num_rows:
                continue
            frames[sid] += table.num_rows
            bad[sid].update(decoded.bad)
            flat = schema.flatten(table)
            ts_ns = np.asarray(flat.column("ts_ns").cast(pa.int64()).to_numpy(), np.int64)
            for panel in panels:
                if panel.wanted.stream.stream_id != sid:
                    continue
                if not panel.lines:  # a Python decoder's columns, known now
                    found = leaves(table.schema)
                    if decoded.bad.total() == table.num_rows:
                        continue  # nothing decoded yet: nothing to check the field against
                    w = panel.wanted
                    w.columns = _columns_for(w.text, w.stream, w.field, found)
                    panel.lines = [Line(c) for c in w.columns]
                for line in panel.lines:
                    if line.column not in flat.column_names:
                        continue  # a Python decoder's rows of this piece left it out
                    column = flat.column(line.column)
                    if not (Leaf(line.column, column.type).numeric or pa.types.is_null(column.type)):
                        # A Python decoder that changed its mind about the field's type.
                        bad[sid][f"{line.column} was {_type_text(column.type)}, not a number"] += table.num_rows
                        continue
                    line.envelope.add(ts_ns, _as_floats(column))
    return FieldSeries(panels, frames, bad, summary)


def utc_text(ts_ns: int) -> str:
    """A timestamp as UTC to the millisecond, or as its nanoseconds when no date holds it."""
    try:
        when = datetime.datetime.fromtimestamp(ts_ns // 1_000_000_000, datetime.UTC)
    except (OverflowError, OSError, ValueError):
        return f"{ts_ns} ns"
    millis = ts_ns % 1_000_000_000 // 1_000_000
    return when.strftime("%Y-%m-%d %H:%M:%S") + f".{millis:03d} UTC"


def _breaks(times: np.ndarray) -> np.ndarray:
    """Where a line stops: gaps far longer than the line's usual step (a link
    that went quiet) are not bridged."""
    if len(times) < 3:
        return np.zeros(0, np.int64)
    steps = np.diff(times)
    usual = float(np.median(steps))
    return np.flatnonzero(steps > max(usual * 5, 1e-9)) + 1


def _with_breaks(times: np.ndarray, *columns: np.ndarray) -> list[np.ndarray]:
    at = _breaks(times)
    return [np.insert(c.astype(np.float64), at, np.nan) for c in (times, *columns)]


def panel_label(panel: Panel, series: FieldSeries) -> str:
    stream = panel.wanted.stream
    frames = series.frames[stream.stream_id]
    bad = series.bad.get(stream.stream_id, Counter()).total()
    text = f"{stream.name}.{panel.wanted.field} (stream {stream.stream_id}, {frames} frames"
    return text + (f", {bad} did not decode)" if bad else ")")


def draw(pyplot: Any, series: FieldSeries, title: str) -> Any:
    """The figure: a panel per field, time in seconds from the earliest value
    drawn. The caller saves and closes it."""
    since = series.earliest()
    if since is None:
        raise ValueError("no values to draw")
    count = len(series.panels)
    figure, axes = pyplot.subplots(
        count, 1, sharex=True, figsize=(WIDTH_IN, MARGINS_IN + PANEL_IN * count), dpi=DPI, squeeze=False
    )
    colors = pyplot.rcParams["axes.prop_cycle"].by_key()["color"]
    banded = False
    for ax, panel in zip(axes[:, 0], series.panels):
        drawn = 0
        for k, line in enumerate(panel.lines):
            if not line.envelope.values:
                continue
            drawn += 1
            times, mean, least, most = line.envelope.points(since)
            color = colors[k % len(colors)]
            name = line.column.removeprefix(panel.wanted.field + ".") if len(panel.lines) > 1 else line.column
            t, m, lo, hi = _with_breaks(times, mean, least, most)
            marker = "o" if len(times) <= MARKERS_UP_TO else None
            ax.plot(t, m, color=color, linewidth=1.1, marker=marker, markersize=2.5, label=name)
            if np.any(least < most):
                banded = True
                ax.fill_between(t, lo, hi, color=color, alpha=0.2, linewidth=0)
        if not drawn:
            ax.text(0.5, 0.5, f"no values of {panel.wanted.text}", transform=ax.transAxes, ha="center",
                    va="center", fontsize=8, color="0.4")
        ax.set_title(panel_label(panel, series), fontsize=8, loc="left")
        ax.grid(True, alpha=0.3)
        ax.tick_params(labelsize=7)
        if drawn > 1:
            ax.legend(loc="best", fontsize=7, frameon=False, ncols=min(drawn, 4))
    figure.suptitle(title, fontsize=9)
    band = "; line: mean, band: least to most per time bin" if banded else ""
    axes[-1, 0].set_xlabel(f"seconds since {utc_text(since)} (frame timestamps){band}", fontsize=8)
    figure.tight_layout()
    return figure
