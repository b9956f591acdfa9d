"""What a live view shows of the streams a schema map names: each one's
latest payload that decoded, as `name=value` text, and the payloads that did
not decode, counted by reason.

    latest = LatestFields(schemas)
    latest.add(frame)            # every frame of a mapped stream is decoded once
    latest.lines("    ")         # a line per mapped stream seen so far
    latest.summary()             # the same with counts, and the streams never seen

A frame's cost is one parse; the text of a stream's latest value is made
only when a line shows it, and then once per new value.
"""

from __future__ import annotations

from collections import Counter

import _creader

from creader import field_text, schema


class LatestFields:
    def __init__(self, schemas: schema.SchemaMap):
        self.schemas = schemas
        self.latest: dict[int, bytes] = {}
        self.decoded: Counter[int] = Counter()
        self.undecoded: dict[int, Counter[str]] = {}
        self._text: dict[int, tuple[bytes, str]] = {}
        # Arrow's first use imports much (pandas, when present): here, before
        # the view starts, rather than in the middle of its first interval.
        empty, _ = _creader.deframe_columns(b"")
        for sid in schemas:
            schemas.to_arrow(empty, sid)

    def add(self, frame: _creader.Frame) -> None:
        """Decodes `frame` if its stream is mapped: keeps it as the latest, or counts why not."""
        sid = frame.stream_id
        if sid not in self.schemas:
            return
        try:
            self.schemas.decode(frame)
        except schema.PayloadError as error:
            self.undecoded.setdefault(sid, Counter())[error.reason] += 1
            return
        self.latest[sid] = bytes(frame.payload)
        self.decoded[sid] += 1

    def text(self, sid: int) -> str:
        """Stream `sid`'s latest value as `name=value` pairs ("-" before one has come)."""
        payload = self.latest.get(sid)
        if payload is None:
            return "-"
        made = self._text.get(sid)
        if made is None or made[0] != payload:
            made = (payload, field_text.one_payload_text(self.schemas, sid, payload))
            self._text[sid] = made
        return made[1]

    def _undecoded(self, sid: int) -> str:
        reasons = self.undecoded.get(sid)
        if not reasons:
            return ""
        top, n = reasons.most_common(1)[0]
        more = f" and {len(reasons) - 1} more reasons" if len(reasons) > 1 else ""
        return f" | undecoded {sum(reasons.values())} ({top}: {n}{more})"

    def seen(self) -> list[int]:
        return sorted(set(self.latest) | set(self.undecoded))

    def lines(self, indent: str = "") -> list[str]:
        """A line per mapped stream seen so far: its name and id, its latest
        fields and, when some did not decode, how many and why."""
        return [f"{indent}{self.schemas[sid].name} s{sid}: {self.text(sid)}{self._undecoded(sid)}" for sid in self.seen()]

    def summary(self) -> list[str]:
        """The fields part of a summary: per stream seen, payloads decoded,
        undecoded by reason and the latest fields; then the map's streams never seen."""
        lines = [f"fields ({self.schemas.source}):"]
        for sid in self.seen():
            undecoded = self.undecoded.get(sid, Counter())
            counts = f"{self.decoded[sid]} decoded, {sum(undecoded.values())} undecoded"
            lines.append(f"{sid:>8} {self.schemas[sid].name}: {counts}; latest {self.text(sid)}")
            lines += [f"{'':>8}   undecoded {n}: {reason}" for reason, n in undecoded.most_common()]
        never = self.schemas.absent(self.seen())
        if never:
            lines.append("no frames of: " + ", ".join(f"{sid} ({self.schemas[sid].name})" for sid in never))
        return lines
