"""`creader monitor`: live view of a real device through _creader.Reader.

Read-only unless pings are asked for: a viewer must not write to a device
nobody told it to write to. A capture file is replayed to its end.
"""

from __future__ import annotations

import os
import sys
from typing import TextIO

import _creader

from creader import live


def run(
    device: str,
    seconds: float | None,
    *,
    ping: bool = False,
    show_frames: bool = False,
    out: TextIO | None = None,
) -> int:
    out = out or sys.stdout
    live.check_device(device)
    mode = "sending pings" if ping else "read-only"
    if seconds is not None:
        until = f"for {seconds:g} s"
    else:
        until = "until its end or Ctrl-C" if os.path.isfile(device) else "until Ctrl-C"
    print(f"monitoring {device} ({mode}) {until}", file=out, flush=True)
    watch = live.Watch(out, ping=ping, show_frames=show_frames)
    with _creader.Reader(device) as reader:
        watch.run(reader, seconds)
    return live.report_silence(device, watch.finish(reader), seconds)
