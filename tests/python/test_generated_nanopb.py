"""The committed nanopb output is exactly what the pinned generator makes of the schema."""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_generated_nanopb_is_current():
    result = subprocess.run(
        [ROOT / "scripts" / "regen_nanopb.sh", "--check"],
        env={**os.environ, "PYTHON": sys.executable},
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
