"""A picture of a capture: a panel per stream, gaps marked with counts whose
labels never overlap, repeats that are no gaps, and bad outputs in one line."""

import itertools
import struct
import subprocess
import sys

import pytest

import _creader
from creader.capture import Capture
from ptys import PATIENCE

pyplot = pytest.importorskip("matplotlib.pyplot")
capture_plot = pytest.importorskip("creader.capture_plot")


def png_size(path) -> tuple[int, int]:
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def creader(*args) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "creader", *args], capture_output=True, text=True, timeout=PATIENCE)


def drawn(path, title="t"):
    with Capture.open(str(path) if path else None) as capture:
        series = capture_plot.load(capture)
    figure = capture_plot.draw(pyplot, series, title)
    figure.canvas.draw()
    return series, figure


def test_the_sample_capture_becomes_a_picture_with_a_panel_per_stream(tmp_path):
    picture = tmp_path / "sample.png"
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
    path.write_bytes(b"".join(_creader.encode(sid, n, n * 1000, b"x") for n in range(50) for sid in range(14)))
    _, figure = drawn(path)
    try:
        rate_axes = figure.axes[:-1]
        assert len(rate_axes) == capture_plot.MAX_PANELS
        shown = [t.get_text() for ax in rate_axes for t in ax.get_legend().get_texts()]
        assert shown == [f"stream {sid}" for sid in range(14)]
    finally:
        pyplot.close(figure)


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
