"""The capture library's own refusal."""

from __future__ import annotations


class CaptureError(Exception):
    """What the capture library refuses, in one line naming what it refuses:
    a receive-time index given where a capture was asked for, an export
    format it does not write, or the library such a format needs. (Files that
    cannot be read, made or written are OSErrors naming them.) The tool
    prints the line as its own, with exit status 2."""
