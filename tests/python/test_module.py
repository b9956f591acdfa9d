"""Module initialisation: version check and sub-interpreter refusal."""

import shutil
import subprocess

import pytest

import _creader


def test_refused_in_a_subinterpreter():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError, match="does not support loading in subinterpreters"):
            interpreters.run_string(interp, "import _creader")
    finally:
        interpreters.destroy(interp)


def test_other_python_versions_get_the_mismatch_message(tmp_path):
    other = shutil.which("python3.11")
    if other is None:
        pytest.skip("no python3.11 on PATH to try the module with")
    shutil.copy(_creader.__file__, tmp_path / "_creader.so")
    result = subprocess.run(
        [other, "-c", "import _creader"], cwd=tmp_path, capture_output=True, text=True
    )
    assert result.returncode != 0
    version = subprocess.run([other, "-c", "import sys; print(sys.version)"], capture_output=True, text=True)
    assert result.stderr.strip().splitlines()[-1] == (
        "ImportError: Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version.stdout.strip()}."
    )
