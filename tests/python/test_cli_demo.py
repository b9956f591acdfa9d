"""The live demo."""

import re

from cli import creader


def test_demo_reads_a_simulated_link_and_sums_up():
    result = creader("demo", "--seconds", "2", timeout=120, check=True)
    out = result.stdout
    assert re.match(r"simulated peer on a virtual device; Reader reads /\S+/creader-virtual-\w+/tty\n", out), out
    assert re.search(r"^\s+1\.0s \| s1 +\d+/s", out, re.M), out  # a status line per half second
    totals = re.search(r"^\s+total\s+(\d+)", out, re.M)
    assert totals and int(totals.group(1)) > 100
    assert "dropped (inbox overflow): 0" in out
    answered = re.search(r"pings: (\d+) sent, (\d+) answered", out)
    assert answered and int(answered.group(2)) > 0
    assert result.stderr == ""
