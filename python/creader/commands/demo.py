"""`creader demo`: read a link through _creader.Reader and show what flows.

With no device, a SimulatedLink stands in for the USB gadget: a simulated peer
plays a VirtualDevice, streaming telemetry and answering pings, while the Reader
reads the device's path exactly as it would read /dev/ttyGS0. Given a device path,
the Reader reads that device instead.

The payloads are read with the shipped schema map (data/schemas/telemetry.toml,
the simulated peer's streams), so the latest values of each stream it names
are shown; without the schema extra the demo shows rates alone.
"""

from __future__ import annotations

import contextlib
import sys
from typing import TYPE_CHECKING, TextIO

import _creader

from creader import live
from creader.errors import EXIT_INTERRUPTED
from creader.simulated_peer import SimulatedLink

if TYPE_CHECKING:
    from creader.schema import SchemaMap


def run(device: str | None, seconds: float, out: TextIO | None = None) -> int:
    out = out or sys.stdout
    with contextlib.ExitStack() as stack:
        link = None
        if device is None:
            link = stack.enter_context(SimulatedLink())
            device = link.path
            print(f"simulated peer on a virtual device; Reader reads {device}", file=out)
        else:
            live.check_device(device)
            print(f"Reader reads {device}", file=out)
        watch = live.Watch(out, ping=True, one_way_latency=link is not None, schemas=shipped_map())
        # The Reader stops before the link closes: stop() writes out the pings still queued.
        with _creader.Reader(device) as reader:
            if link is not None:
                link.start()
            watch.run(reader, seconds)
    view = watch.finish(reader)
    status = live.report_silence(device, view, seconds)
    return EXIT_INTERRUPTED if view.interrupted else status  # Ctrl-C, as monitor says it


def shipped_map() -> SchemaMap | None:
    """The shipped map of the simulated peer's streams, or None without the schema extra."""
    try:
        from creader import schema

        return schema.load()
    except (ImportError, ValueError):  # no numpy, or no protobuf (a SchemaError)
        return None
