"""Sequence-number jumps per stream: how loss on the far side's path shows."""

from __future__ import annotations

import dataclasses

SEQ_MODULUS = 1 << 32
# A forward jump longer than half the sequence space is read as a restart.
MAX_FORWARD_JUMP = SEQ_MODULUS // 2


@dataclasses.dataclass(frozen=True)
class Jump:
    stream_id: int
    previous_seq: int
    seq: int
    ts_ns: int

    @property
    def missing(self) -> int:
        """Frames skipped; 0 for a repeat or a step back (a restarted peer)."""
        step = (self.seq - self.previous_seq) % SEQ_MODULUS
        return step - 1 if 0 < step < MAX_FORWARD_JUMP else 0


@dataclasses.dataclass
class StreamGaps:
    jumps: int = 0
    missing: int = 0


class SeqGaps:
    """Follows each stream's sequence numbers; anything but seq + 1 is a jump."""

    def __init__(self) -> None:
        self._last_seq: dict[int, int] = {}
        self.per_stream: dict[int, StreamGaps] = {}

    def add(self, stream_id: int, seq: int, ts_ns: int) -> Jump | None:
        previous = self._last_seq.get(stream_id)
        self._last_seq[stream_id] = seq
        gaps = self.per_stream.setdefault(stream_id, StreamGaps())
        if previous is None or seq == (previous + 1) % SEQ_MODULUS:
            return None
        jump = Jump(stream_id, previous, seq, ts_ns)
        gaps.jumps += 1
        gaps.missing += jump.missing
        return jump

    def missing(self, stream_id: int) -> int:
        gaps = self.per_stream.get(stream_id)
        return gaps.missing if gaps else 0

    def total_jumps(self) -> int:
        return sum(g.jumps for g in self.per_stream.values())


def format_jump(jump: Jump) -> str:
    what = f"{jump.missing} missing" if jump.missing else "restart or repeat"
    return f"stream {jump.stream_id}: seq {jump.previous_seq} -> {jump.seq} ({what}) at ts_ns {jump.ts_ns}"
