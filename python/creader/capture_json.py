"""JSON rows describing a capture, one object per line, each tagged by "type":

    frame    stream_id, seq, ts_ns, rx_ns (null where the capture has no
             receive time), offset (of the frame's first byte in the capture),
             len (payload bytes), payload (hex or base64; absent for "none");
             with --time iso also ts and rx (ISO 8601 UTC text, rx null where
             rx_ns is); with --schema also fields (the decoded payload as an
             object; null for a stream the map does not name or a payload
             that did not decode) and fields_error (why it did not, else null)
    bad      offset, len (bytes of the chunk, its delimiter excluded), reason
    gap      stream_id, previous_seq, seq, missing, ts_ns; with --time iso, ts
    summary  frames, shown, bytes, bad_chunks, overflow_bytes,
             incomplete_bytes, streams, frames_with_rx; with --schema, schema
             (map, streams: [{stream_id, name, type, decoded, undecoded:
             {reason: frames}}], absent: the map's stream ids the capture lacks)

`decode --json` prints them; exports reuse the bad and gap rows.
"""

from __future__ import annotations

import base64
import json

from creader.capture import Summary
from creader.seq_gaps import Jump

PAYLOAD_ENCODINGS = ("hex", "base64", "none")


def encode_payload(payload: memoryview | bytes, encoding: str) -> str:
    if encoding == "hex":
        return payload.hex()
    return base64.b64encode(payload).decode("ascii")


def frame_row(
    stream_id: int,
    seq: int,
    ts_ns: int,
    rx_ns: int | None,
    offset: int,
    payload: memoryview | bytes,
    encoding: str,
    extra: str = "",
) -> str:
    """A frame row; `extra` holds further members as JSON text (`, "key": value`)."""
    row: dict[str, object] = {
        "type": "frame",
        "stream_id": stream_id,
        "seq": seq,
        "ts_ns": ts_ns,
        "rx_ns": rx_ns,
        "offset": offset,
        "len": len(payload),
    }
    if encoding != "none":
        row["payload"] = encode_payload(payload, encoding)
    text = json.dumps(row)
    return f"{text[:-1]}{extra}}}" if extra else text


def bad_fields(offset: int, length: int, reason: str) -> dict[str, object]:
    return {"type": "bad", "offset": offset, "len": length, "reason": reason}


def bad_row(offset: int, length: int, reason: str) -> str:
    return json.dumps(bad_fields(offset, length, reason))


def gap_fields(jump: Jump) -> dict[str, object]:
    return {
        "type": "gap",
        "stream_id": jump.stream_id,
        "previous_seq": jump.previous_seq,
        "seq": jump.seq,
        "missing": jump.missing,
        "ts_ns": jump.ts_ns,
    }


def gap_row(jump: Jump) -> str:
    return json.dumps(gap_fields(jump))


def summary_fields(summary: Summary, shown: int) -> dict[str, object]:
    return {
        "type": "summary",
        "frames": summary.frames,
        "shown": shown,
        "bytes": summary.bytes,
        "bad_chunks": summary.bad_chunks,
        "overflow_bytes": summary.overflow_bytes,
        "incomplete_bytes": summary.incomplete_bytes,
        "streams": len(summary.streams),
        "frames_with_rx": summary.frames_with_rx,
    }


def summary_row(summary: Summary, shown: int) -> str:
    return json.dumps(summary_fields(summary, shown))
