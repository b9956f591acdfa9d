"""The live demo and the package's own peer-side encoder."""

import random
import re
import subprocess
import sys

import pytest

import reference_wire as ref
from creader import wire


def test_demo_reads_a_simulated_link_and_sums_up():
    result = subprocess.run(
        [sys.executable, "-m", "creader", "demo", "--seconds", "2"],
        capture_output=True,
        text=True,
        timeout=120,
        check=True,
    )
    out = result.stdout
    assert out.startswith("simulated peer on a pty; Reader reads /dev/pts/")
    assert re.search(r"^\s+1\.0s \| s1 +\d+/s", out, re.M), out  # a status line per half second
    totals = re.search(r"^\s+total\s+(\d+)", out, re.M)
    assert totals and int(totals.group(1)) > 100
    assert "dropped (inbox overflow): 0" in out
    answered = re.search(r"pings: (\d+) sent, (\d+) answered", out)
    assert answered and int(answered.group(2)) > 0
    assert result.stderr == ""


@pytest.mark.parametrize("seed", range(3))
def test_peer_encoder_agrees_with_the_protobuf_reference(seed):
    rng = random.Random(seed)
    for _ in range(200):
        payload = bytes(rng.choice([0, 1, 255, rng.randrange(256)]) for _ in range(rng.randrange(800)))
        args = (rng.getrandbits(32) * rng.randrange(2), rng.getrandbits(32), rng.randrange(-(2**63), 2**63), payload)
        assert wire.encode_framed(*args) == ref.encode_framed(*args)
