"""A picture of a capture."""

import struct
import subprocess
import sys

import pytest


def png_size(path) -> tuple[int, int]:
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def test_the_sample_capture_becomes_a_picture(tmp_path):
    pytest.importorskip("matplotlib")
    picture = tmp_path / "sample.png"
    result = subprocess.run(
        [sys.executable, "-m", "creader", "plot", "-o", str(picture)], capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"wrote {picture}\n"
    assert png_size(picture) == (800, 500)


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
