"""A picture of a capture: a panel per stream, gaps marked with counts whose
labels never overlap, repeats that are no gaps, and bad outputs in one line."""

import itertools
import math
import re
import struct
import subprocess
import sys
from importlib import resources

import hypothesis
import hypothesis.strategies as st
import numpy as np
import pytest

import _creader
from creader import schema_option
from creader.capture import Capture, timed_frames
from cli import creader
from ptys import PATIENCE

pyplot = pytest.importorskip("matplotlib.pyplot")
capture_plot = pytest.importorskip("creader.capture_plot")


def png_size(path) -> tuple[int, int]:
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def drawn(path, title="t"):
    with Capture.open(str(path) if path else None) as capture:
        series = capture_plot.load(capture)
    figure = capture_plot.draw(pyplot, series, title)
    figure.canvas.draw()
    return series, figure


def test_the_sample_capture_becomes_a_picture_with_a_panel_per_stream(tmp_path):
    picture = tmp_path / "sample.png"
    picture.write_text("an earlier picture")  # a picture is drawn again as a capture grows: replaced whole
    result = creader("plot", "-o", str(picture))
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"wrote {picture}\n"
    assert result.stderr == "kelpo-schema: frame decode dropped: crc_mismatch\n"  # and no progress bar off a terminal
    width, height = png_size(picture)
    assert width == 800 and height > 500
    series, figure = drawn(None)
    try:
        assert len(figure.axes) == 3 + 1  # streams 1, 2 and 7, then the payload sizes
        assert [ax.get_legend().get_texts()[0].get_text() for ax in figure.axes[:3]] == [
            "stream 1", "stream 2", "stream 7"
        ]
        assert series.gap_totals() == (1, 1, 0, 0)
    finally:
        pyplot.close(figure)


def test_streams_beyond_the_panels_share_them(tmp_path):
    path = tmp_path / "many.bin"
    streams = capture_plot.MAX_SERIES  # the most still drawn each
    path.write_bytes(b"".join(_creader.encode(sid, n, n * 1000, b"x") for n in range(50) for sid in range(streams)))
    _, figure = drawn(path)
    try:
        rate_axes = figure.axes[:-1]
        assert len(rate_axes) == capture_plot.MAX_PANELS
        shown = [t.get_text() for ax in rate_axes for t in ax.get_legend().get_texts()]
        assert shown == [f"stream {sid}" for sid in range(streams)]
    finally:
        pyplot.close(figure)


# (frames per stream, most drawn) -> (streams drawn, streams summed, frames summed)
SELECTIONS = {
    "few: all drawn": ({3: 5, 1: 9, 2: 1}, 8, [1, 2, 3], [], 0),
    "as many as drawn": ({sid: sid for sid in range(1, 9)}, 8, list(range(1, 9)), [], 0),
    "one more: the busiest but one": ({sid: sid for sid in range(1, 10)}, 8, list(range(3, 10)), [1, 2], 3),
    "equal counts: the lower ids": ({sid: 4 for sid in range(10)}, 8, list(range(7)), [7, 8, 9], 12),
    "busy streams anywhere": ({1: 10, 2: 1, 3: 10, 4: 5, 2**32 - 1: 7}, 3, [1, 3], [2, 4, 2**32 - 1], 13),
    "thousands": ({s: 1 + 99 * (s == 4321) for s in range(5000)}, 2, [4321], [*range(4321), *range(4322, 5000)], 4999),
}


@pytest.mark.parametrize("frames, most, drawn, summed, summed_frames", SELECTIONS.values(), ids=SELECTIONS.keys())
def test_the_busiest_streams_are_drawn_and_the_rest_summed(frames, most, drawn, summed, summed_frames):
    selection = capture_plot.select_streams(list(frames), list(frames.values()), most)
    assert selection == capture_plot.Selection(drawn, summed, summed_frames)


def test_a_capture_of_many_streams_draws_the_busiest_and_says_the_rest_are_summed(tmp_path):
    # Streams 100-106 send 40 frames each; streams 1000-1199 three each, every
    # tenth of those losing one frame.
    busy = [_creader.encode(sid, n, n * 10**6, b"busy") for n in range(40) for sid in range(100, 107)]
    quiet = [
        _creader.encode(1000 + k, seq, (k * 3 + n) * 10**5, b"q")
        for k in range(200)
        for n, seq in enumerate([0, 1, 3] if k % 10 == 0 else [0, 1, 2])
    ]
    path = tmp_path / "many.bin"
    path.write_bytes(b"".join(busy + quiet))
    picture = tmp_path / "many.svg"  # an SVG keeps each text, in a comment
    result = creader("plot", str(path), "-o", str(picture))
    assert result.returncode == 0, result.stderr
    texts = re.findall(r"<!-- (.*) -->", picture.read_text())
    assert "many.bin: 880 frames, 207 streams, 20 sequence gaps (20 missing), 0 bad chunks" in texts
    legends = [text for text in texts if text.startswith("stream ") or "other streams" in text]
    assert legends == [
        *(f"stream {sid}" for sid in range(100, 107)),
        "200 other streams summed (600 frames): 20 sequence gaps (20 missing)",
    ]


def gaps_one_by_one(frames):
    """Each stream's gaps as a reader of one frame at a time finds them: (stream, time, missing)."""
    last, gaps, repeats = {}, [], 0
    for t, (sid, seq) in enumerate(frames):
        step = (seq - last.get(sid, seq - 1)) % 2**32
        last[sid] = seq
        repeats += step == 0
        if step not in (0, 1):
            gaps.append((sid, float(t), step - 1 if step < 2**31 else 0))
    return sorted(gaps), repeats


@hypothesis.settings(max_examples=200, deadline=None)
@hypothesis.given(
    frames=st.lists(
        st.tuples(st.sampled_from([0, 7, 2**32 - 1]), st.sampled_from([0, 1, 2, 5, 2**31, 2**32 - 1])), max_size=40
    ),
    cuts=st.lists(st.integers(0, 40), max_size=4),
)
def test_gaps_found_piece_by_piece_are_those_found_frame_by_frame(frames, cuts):
    finder = capture_plot.GapFinder()
    bounds = [0, *sorted(min(cut, len(frames)) for cut in cuts), len(frames)]
    columns = np.array(frames, dtype=np.int64).reshape(-1, 2)
    for a, b in zip(bounds, bounds[1:]):
        stream_id, seq = columns[a:b].T.astype(np.uint32)
        finder.add(stream_id, np.arange(a, b, dtype=np.float64), seq)
    gaps = finder.gaps()
    found = sorted(zip(gaps.stream_id.tolist(), gaps.times.tolist(), gaps.missing.tolist()))
    assert (found, gaps.repeats) == gaps_one_by_one(frames)


def gap_capture(gaps: int, frames_between: int = 3) -> bytes:
    """One stream losing 2 frames `gaps` times, the gaps unevenly spaced in time."""
    out, seq, ts = bytearray(), 0, 0
    for gap in range(gaps):
        for _ in range(frames_between):
            out += _creader.encode(5, seq, ts, b"p")
            seq += 1
            ts += 1_000_000 * (1 + gap % 7)
        seq += 2
    out += _creader.encode(5, seq, ts, b"p")
    return bytes(out)


@pytest.mark.parametrize("gaps", [3, 23, 400])
def test_gap_labels_count_every_gap_and_never_overlap(tmp_path, gaps):
    path = tmp_path / "gaps.bin"
    path.write_bytes(gap_capture(gaps))
    series, figure = drawn(path)
    try:
        assert series.gap_totals() == (gaps, 2 * gaps, 0, 0)
        labels = [t for t in figure.axes[0].texts if t.get_text()]
        # Each label says how many gaps it stands for (1 when it says no count) and what they lost.
        stood_for = [int(t.get_text().split("\u00d7")[0]) if "\u00d7" in t.get_text() else 1 for t in labels]
        assert sum(stood_for) == gaps
        renderer = figure.canvas.get_renderer()
        boxes = [t.get_window_extent(renderer) for t in labels]
        assert not any(a.overlaps(b) for a, b in itertools.combinations(boxes, 2))
    finally:
        pyplot.close(figure)


def test_a_repeated_seq_is_no_gap(tmp_path):
    path = tmp_path / "stuck.bin"
    path.write_bytes(b"".join(_creader.encode(1, 0, n * 1000, b"same") for n in range(20_000)))
    picture = tmp_path / "stuck.png"
    result = creader("plot", str(path), "-o", str(picture))
    assert result.returncode == 0, result.stderr
    series, figure = drawn(path)
    try:
        assert series.gap_totals() == (0, 0, 0, 19_999)
        assert len(figure.axes[0].texts) == 0
    finally:
        pyplot.close(figure)


def test_restarts_are_marked_apart_from_losses(tmp_path):
    path = tmp_path / "restart.bin"
    seqs = [0, 1, 2, 0, 1, 2, 10, 11]
    path.write_bytes(b"".join(_creader.encode(1, s, n * 10**9, b"x") for n, s in enumerate(seqs)))
    series, figure = drawn(path)
    try:
        assert series.gap_totals() == (1, 7, 1, 0)
        assert sorted(t.get_text() for t in figure.axes[0].texts) == ["-7", "restart"]
    finally:
        pyplot.close(figure)


BAD_OUTPUTS = {
    "not a picture format": (lambda tmp: tmp / "out.txt", "{}: matplotlib cannot write '.txt' pictures"),
    # matplotlib would write NAME.png beside NAME
    "no extension": (lambda tmp: tmp / "picture", "{}: no extension to say the picture's format"),
    "a directory": (lambda tmp: tmp, "{}: is a directory"),
    "in a missing directory": (lambda tmp: tmp / "absent" / "x.png", "{}: no such file or directory"),
    "empty": (lambda tmp: "", "no picture given (the path is empty)"),
}


@pytest.mark.parametrize("make_output, message", BAD_OUTPUTS.values(), ids=BAD_OUTPUTS.keys())
def test_a_picture_that_cannot_be_written_fails_in_one_line_first(tmp_path, make_output, message):
    output = str(make_output(tmp_path))
    result = creader("plot", str(tmp_path / "never-read.bin"), "-o", output)  # the capture is not even opened
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.startswith(f"creader: {message.format(output)}") and result.stderr.count("\n") == 1
    assert list(tmp_path.iterdir()) == []


def test_without_matplotlib_the_message_says_what_to_install(tmp_path):
    picture = tmp_path / "never.png"
    hide_matplotlib = (
        "import sys; sys.modules['matplotlib'] = None; from creader.__main__ import main; "
        f"sys.exit(main(['plot', '-o', {str(picture)!r}]))"
    )
    result = subprocess.run([sys.executable, "-c", hide_matplotlib], capture_output=True, text=True)
    assert result.returncode == 2
    assert result.stderr == "creader: plot needs matplotlib: pip install 'kelpo-creader[plot]'\n"
    assert not picture.exists()


# ---------------------------------------------------------------- plot --field

field_plot = pytest.importorskip("creader.field_plot")
schema = pytest.importorskip("creader.schema")
SHIPPED_MAP = str(resources.files("creader").joinpath("data", "schemas", "telemetry.toml"))


def sample_frames_decoded(stream_id, column):
    """(ts_ns, value) of a field of the sample, decoded frame by frame with the sample's map."""
    schemas = schema_option.schema_for(None, None)
    out = []
    for frame in timed_frames(None):
        if frame.stream_id == stream_id:
            value = schemas.to_mapping(frame.payload, stream_id)
            for part in column.split("."):
                value = value[part]
            out.append((frame.ts_ns, float(value)))
    return out


def test_the_sample_s_fields_are_drawn_with_its_own_map(tmp_path):
    picture = tmp_path / "fields.svg"  # an SVG keeps each text, in a comment
    result = creader("plot", "-o", str(picture), "--field", "imu.accel", "--field", "gps.speed_mps",
                     "--field", "7.rpm")
    assert result.returncode == 0, result.stderr
    assert (result.stdout, result.stderr) == (f"wrote {picture}\n", "kelpo-schema: frame decode dropped: crc_mismatch\n")
    texts = re.findall(r"<!-- (.*) -->", picture.read_text())
    assert "sample_capture.bin: 39 frames, 1 bad chunk; fields from sample_capture.toml" in texts
    assert [t for t in texts if "(stream " in t] == [
        "imu.accel (stream 1, 23 frames)", "gps.speed_mps (stream 2, 12 frames)", "motor.rpm (stream 7, 4 frames)"
    ]
    assert {"x", "y", "z"} <= set(texts)  # the message's numbers, a line each
    assert "seconds since 2025-12-15 09:00:00.000 UTC (frame timestamps)" in texts


@pytest.mark.parametrize("stream_id, field, column", [(1, "imu.accel", "accel.z"), (2, "gps.latitude_deg",
                         "latitude_deg"), (7, "motor.current_a", "current_a")])
def test_each_value_drawn_is_the_frame_s_own_at_its_own_time(stream_id, field, column):
    schemas = schema_option.schema_for(None, None)
    with Capture.open(None) as capture:
        series = field_plot.load(capture, field_plot.resolve(schemas, [field]))
    (line,) = [line for line in series.panels[0].lines if line.column == column]
    since = series.earliest()
    times, mean, least, most = line.envelope.points(since)
    want = sample_frames_decoded(stream_id, column)
    assert since == 1_765_789_200_000_000_000
    assert times.tolist() == [(ts - since) / 1e9 for ts, _ in want]
    assert mean.tolist() == least.tolist() == most.tolist() == [v for _, v in want]


def envelope_of(pieces):
    envelope = field_plot.Envelope()
    for ts, values in pieces:
        envelope.add(np.asarray(ts, np.int64), np.asarray(values, np.float64))
    return envelope


@pytest.mark.parametrize("order", ["in order", "reversed", "shuffled"])
@pytest.mark.parametrize("span_ns", [10**3, 10**9, 86_400 * 10**9])
def test_an_envelope_keeps_few_bins_and_every_value_s_count_mean_and_extremes(order, span_ns):
    rng = np.random.default_rng(5)
    ts = np.sort(rng.integers(0, span_ns, 200_000)) - span_ns // 3  # values before the first one too
    values = np.sin(ts / span_ns * 20) + rng.normal(0, 0.1, len(ts))
    index = {"in order": np.arange(len(ts)), "reversed": np.arange(len(ts))[::-1],
             "shuffled": rng.permutation(len(ts))}[order]
    pieces = [(ts[i], values[i]) for i in np.array_split(index, 37)]
    envelope = envelope_of(pieces)
    at_once = envelope_of([(ts, values)])
    assert len(envelope.count) <= field_plot.BINS
    assert envelope.count.sum() == len(ts) and envelope.earliest == ts.min()
    full = envelope.count > 0
    assert envelope.least[full].min() == values.min() and envelope.most[full].max() == values.max()
    # Read in pieces or at once, the same bins, up to a shift of origin; the means the same.
    times, mean, least, most = envelope.points(int(ts.min()))
    times_once, mean_once, least_once, most_once = at_once.points(int(ts.min()))
    if envelope.origin == at_once.origin:
        assert np.allclose(mean, mean_once) and (least == least_once).all() and (most == most_once).all()
    assert np.isclose((envelope.total[full]).sum(), values.sum())
    assert times.min() >= 0 and times.max() <= (ts.max() - ts.min()) / 1e9 + 1e-12


def test_an_envelope_skips_what_is_no_number():
    envelope = envelope_of([([1, 2, 3, 4], [1.0, np.nan, np.inf, -np.inf]), ([5], [np.nan])])
    assert envelope.values == 1 and envelope.points(1)[1].tolist() == [1.0]
    assert envelope_of([([1], [np.nan])]).earliest is None


WILD_TIMES = {
    "before the epoch": [-(10**18), -(10**18) + 10**6],
    "the widest int64 span": [-(2**63), 2**63 - 1, 0],
    "all at one instant": [7, 7, 7],
}


@pytest.mark.parametrize("stamps", WILD_TIMES.values(), ids=WILD_TIMES.keys())
def test_wild_timestamps_draw_a_picture(tmp_path, stamps):
    path = tmp_path / "wild.bin"
    path.write_bytes(b"".join(_creader.encode(3, n, ts, struct.pack("<h", n * 100)) for n, ts in enumerate(stamps)))
    picture = tmp_path / "wild.png"
    result = creader("plot", str(path), "-o", str(picture), "--schema", "3=struct:<h:level", "--field", "3.level")
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert png_size(picture)[0] == 800


DECODERS = """
import struct

def fine(payload):
    (level,) = struct.unpack("<h", payload)
    return {"level": level, "label": "x" * level}

def fussy(payload):
    (level,) = struct.unpack("<h", payload)
    if level % 3 == 0:
        raise ValueError("a third of them")
    return {"level": level}

def wordy(payload):
    return {"level": "high"}
"""


@pytest.mark.parametrize("decoder, field, status, line", [
    ("fine", "level", 0, None),
    ("fussy", "level", 0, "creader: c.bin: 4 payloads of stream/3 (stream 3) did not decode: decoder raised ValueError"),
    ("fine", "label", 2, "creader: --field 3.label: text (an enum or a string), not a number "
                         "(the numeric fields of stream/3: level)"),
    ("wordy", "level", 2, "creader: --field 3.level: text (an enum or a string), not a number "
                          "(the numeric fields of stream/3: none)"),
    ("fine", "nope", 2, "creader: --field 3.nope: stream/3 has no field 'nope' (it has level, label)"),
], ids=["numbers", "some raise: counted", "a text field", "junk", "no such field"])
def test_a_python_decoder_s_fields_are_checked_once_known(tmp_path, decoder, field, status, line):
    (tmp_path / "decoders.py").write_text(DECODERS)
    (tmp_path / "c.bin").write_bytes(b"".join(_creader.encode(3, n, n * 10**6, struct.pack("<h", n)) for n in range(12)))
    result = subprocess.run(
        [sys.executable, "-m", "creader", "plot", "c.bin", "-o", "p.png", "--schema", f"3=python:decoders.py:{decoder}",
         "--field", f"3.{field}"], capture_output=True, text=True, timeout=PATIENCE, cwd=tmp_path,
    )
    assert result.returncode == status, result.stderr
    assert result.stderr == ("" if line is None else line + "\n")
    assert (tmp_path / "p.png").exists() == (status == 0)  # a refusal leaves no picture, not even a part


def test_a_big_capture_is_drawn_from_a_bounded_number_of_bins(tmp_path):
    # 300,000 frames over an hour: each line holds at most BINS bins, whatever the length.
    path = tmp_path / "long.bin"
    frames = 300_000
    path.write_bytes(b"".join(
        _creader.encode(1, n, n * 12_000_000, struct.pack("<f", math.sin(n / 5000))) for n in range(frames)
    ))
    schemas = schema.quick("1=struct:<f:level")
    with Capture.open(str(path)) as capture:
        series = field_plot.load(capture, field_plot.resolve(schemas, ["1.level"]))
    envelope = series.panels[0].lines[0].envelope
    assert envelope.values == frames and field_plot.BINS // 2 < len(envelope.count) <= field_plot.BINS
    figure = field_plot.draw(pyplot, series, "long")
    try:
        (band,) = figure.axes[0].collections  # least to most: many values a bin
        assert figure.axes[0].lines[0].get_marker() in ("None", None, "")
    finally:
        pyplot.close(figure)


def test_without_protobuf_the_message_says_what_to_install(tmp_path):
    picture = tmp_path / "never.png"
    hide_protobuf = (
        "import sys; sys.modules['google.protobuf'] = None; from creader.__main__ import main; "
        f"sys.exit(main(['plot', '-o', {str(picture)!r}, '--field', 'imu.accel']))"
    )
    result = subprocess.run([sys.executable, "-c", hide_protobuf], capture_output=True, text=True, timeout=PATIENCE)
    assert result.returncode == 2
    assert result.stderr == "creader: protobuf payloads needs protobuf: pip install 'kelpo-creader[schema]'\n"
    assert not picture.exists()


NAMED_MAP = """
[streams.1]
name = "a"
struct = "<hh"
fields = ["b", "seq"]
[streams.2]
name = "a.b"
struct = "<h"
fields = ["x"]
[streams.12]
name = "motor"
struct = "<h"
fields = ["rpm"]
"""


@pytest.mark.parametrize("text, stream_id, columns", [
    ("a.b.x", 2, ["x"]),  # the longest name that leads the text
    ("a.b", 1, ["b"]),
    ("2.x", 2, ["x"]),  # a stream's id
    ("12.rpm", 12, ["rpm"]),
    ("a.seq", 1, ["seq_"]),  # a field named like a common column, as its table names it
    ("a.seq_", 1, ["seq_"]),
])
def test_a_field_names_its_stream_by_name_or_id(tmp_path, text, stream_id, columns):
    (tmp_path / "map.toml").write_text(NAMED_MAP)
    (wanted,) = field_plot.resolve(schema.load(tmp_path / "map.toml"), [text])
    assert (wanted.stream.stream_id, wanted.columns) == (stream_id, columns)


def test_a_python_decoder_that_changes_a_field_s_type_later_has_those_payloads_counted(tmp_path):
    # 150,000 frames: several pieces of the capture, the later ones decoding to text.
    (tmp_path / "fickle.py").write_text(
        "import struct\n"
        "def level(payload):\n"
        "    (n,) = struct.unpack('<i', payload)\n"
        "    return {'level': n if n < 50_000 else 'high'}\n"
    )
    frames = 150_000
    (tmp_path / "c.bin").write_bytes(
        b"".join(_creader.encode(3, n, n * 10**6, struct.pack("<i", n)) for n in range(frames))
    )
    result = subprocess.run(
        [sys.executable, "-m", "creader", "plot", "c.bin", "-o", "p.png", "--schema", "3=python:fickle.py:level",
         "--field", "3.level"], capture_output=True, text=True, timeout=PATIENCE, cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    counts = re.findall(r"^creader: c\.bin: (\d+) payloads of stream/3 \(stream 3\) did not decode: (.*)$",
                        result.stderr, re.M)
    assert len(counts) == len(result.stderr.splitlines()) and sum(int(n) for n, _ in counts) == frames - 50_000
    assert "level was text (an enum or a string), not a number" in {reason for _, reason in counts}
