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
    # The peer's protobuf payloads, read with the shipped map: every one decodes, and the latest values are there.
    latest = re.findall(r"^ +(\d+) (\w+): (\d+) decoded, (\d+) undecoded; latest (.*)$", out, re.M)
    assert [(sid, name) for sid, name, *_ in latest] == [("1", "imu"), ("2", "gps"), ("4", "battery")], out
    assert all(int(decoded) > 0 for _, _, decoded, _, _ in latest), out
    # Frames left undecoded may only be those a busy machine had no time for.
    reasons = re.findall(r"^\s+undecoded \d+: (.*)$", out, re.M)
    assert all("fell behind" in reason for reason in reasons), out
    fields = dict(pair.split("=", 1) for *_, values in latest for pair in values.split(" ") if "=" in pair)
    assert 9.0 < float(fields["accel.z"]) < 10.5 and fields["fix"] == "FIX_3D" and fields["state"] == "STATE_DISCHARGING"
