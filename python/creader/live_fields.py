"""What a live view shows of the streams a schema map names: each one's
latest payload that decoded, as `name=value` text, and the payloads that did
not decode, counted by reason.

    latest = LatestFields(schemas)
    latest.add(frames, deadline) # decoded until time.monotonic() reaches deadline
    latest.lines("    ")         # a line per mapped stream seen so far
    latest.summary()             # the same with counts, and the streams never seen

A frame's cost is one parse; the text of a stream's latest value is made
only when a line shows it, and then once per new value. A decoder slower
than the frames cannot hold the view up: frames are decoded only until the
deadline the view gives (each stream's newest first, so what shows stays
current), and the others are counted as undecoded for being BEHIND.
"""

from __future__ import annotations

import time
from collections import Counter
from collections.abc import Callable, Sequence

import _creader

from creader import field_text, schema

BEHIND = "not decoded: decoding fell behind the frames"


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

    def add(
        self,
        frames: Sequence[_creader.Frame],
        deadline: float = float("inf"),
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        """Decodes the frames of mapped streams while `clock()` is before
        `deadline`: each stream's newest first, then the others in order. A
        frame that decodes is its stream's latest unless a newer one is; one
        that does not is counted by reason, as is one left for lack of time (BEHIND)."""
        mapped = [(i, f) for i, f in enumerate(frames) if f.stream_id in self.schemas]
        newest: dict[int, int] = {}
        for i, f in mapped:
            newest[f.stream_id] = i
        first = set(newest.values())
        order = [(i, frames[i]) for i in sorted(first)] + [(i, f) for i, f in mapped if i not in first]
        latest_at: dict[int, int] = {}
        for i, frame in order:
            sid = frame.stream_id
            if clock() >= deadline:
                self.undecoded.setdefault(sid, Counter())[BEHIND] += 1
                continue
            try:
                self.schemas.decode(frame)
            except schema.PayloadError as error:
                self.undecoded.setdefault(sid, Counter())[error.reason] += 1
                continue
            self.decoded[sid] += 1
            if latest_at.get(sid, -1) < i:
                latest_at[sid] = i
                self.latest[sid] = bytes(frame.payload)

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
