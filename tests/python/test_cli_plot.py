"""A picture of a capture: a panel per stream, gaps marked with counts whose
labels never overlap, repeats that are no gaps, and bad outputs in one line."""

import itertools
import re
import struct
import subprocess
import sys

import hypothesis
import hypothesis.strategies as st
import numpy as np
import pytest

import _creader
from creader.capture import Capture
from cli import creader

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
