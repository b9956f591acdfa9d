"""An independent Python codec for the wire format, as a peer would write it.

Built from the published pieces only: the protoc-generated Header class,
binascii.crc_hqx for CRC-16/CCITT-FALSE, and a plain COBS implementation. The
tests use it to check the module against a second implementation, and the
benchmarks use it as the baseline a Python user would write today.
"""

from __future__ import annotations

import binascii
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
GENERATED = pathlib.Path(__file__).resolve().parent / "_generated"


def _load_header_class():
    target = GENERATED / "kelpo_schema" / "v1" / "wire" / "header_pb2.py"
    schema = ROOT / "kelpo_schema" / "v1" / "wire" / "header.proto"
    if not target.exists() or target.stat().st_mtime < schema.stat().st_mtime:
        target.parent.mkdir(parents=True, exist_ok=True)
        # Made aside and renamed into place: test workers importing this at
        # once never read another's half-written file.
        with tempfile.TemporaryDirectory(dir=GENERATED) as aside:
            # grpcio-tools' protoc (test extras) matches the protobuf runtime it installs with.
            subprocess.run(
                [sys.executable, "-m", "grpc_tools.protoc", f"-I{ROOT}", f"--python_out={aside}",
                 str(schema.relative_to(ROOT))],
                check=True,
                cwd=ROOT,
            )
            os.replace(pathlib.Path(aside, target.relative_to(GENERATED)), target)
    if str(GENERATED) not in sys.path:
        sys.path.insert(0, str(GENERATED))
    from kelpo_schema.v1.wire import header_pb2

    return header_pb2.Header


Header = _load_header_class()


def crc16(data: bytes) -> int:
    return binascii.crc_hqx(data, 0xFFFF)


def cobs_encode(data: bytes) -> bytes:
    out = bytearray()
    block = bytearray()
    for byte in data:
        if byte == 0:
            out.append(len(block) + 1)
            out += block
            block.clear()
        else:
            block.append(byte)
            if len(block) == 254:
                out.append(255)
                out += block
                block.clear()
    # The closing block is left out only when the data ended on a full block.
    if not (data and data[-1] != 0 and not block):
        out.append(len(block) + 1)
        out += block
    return bytes(out)


def cobs_decode(chunk: bytes) -> bytes:
    out = bytearray()
    pos = 0
    n = len(chunk)
    while pos < n:
        code = chunk[pos]
        if code == 0 or pos + code > n:
            raise ValueError("invalid COBS block")
        block = chunk[pos + 1 : pos + code]
        if 0 in block:
            raise ValueError("zero inside a COBS block")
        out += block
        pos += code
        if pos < n and code != 255:
            out.append(0)
    return bytes(out)


def split_ts(ts_ns: int) -> tuple[int, int]:
    """Seconds and nanos, truncated toward zero like the module's send."""
    seconds = abs(ts_ns) // 1_000_000_000 * (1 if ts_ns >= 0 else -1)
    return seconds, ts_ns - seconds * 1_000_000_000


def encode_header(stream_id: int, seq: int, seconds: int, nanos: int) -> bytes:
    header = Header(stream_id=stream_id, seq=seq)
    header.timestamp.seconds = seconds
    header.timestamp.nanos = nanos
    return header.SerializeToString()


def frame_from_header(header: bytes, payload: bytes) -> bytes:
    body = bytes([len(header)]) + header + payload
    return body + crc16(body).to_bytes(2, "little")


def encode_frame(stream_id: int, seq: int, ts_ns: int, payload: bytes) -> bytes:
    seconds, nanos = split_ts(ts_ns)
    return frame_from_header(encode_header(stream_id, seq, seconds, nanos), payload)


def encode_framed(stream_id: int, seq: int, ts_ns: int, payload: bytes) -> bytes:
    return cobs_encode(encode_frame(stream_id, seq, ts_ns, payload)) + b"\x00"


def decode_frame(frame: bytes):
    """(header, payload) of one frame, or None when a check fails."""
    if len(frame) < 3:
        return None
    header_len = frame[0]
    if header_len + 3 > len(frame):
        return None
    if crc16(frame[:-2]) != int.from_bytes(frame[-2:], "little"):
        return None
    header = Header()
    header.ParseFromString(frame[1 : 1 + header_len])
    return header, frame[1 + header_len : -2]


class StreamDecoder:
    """Cuts a byte stream into (stream_id, seq, ts_ns, payload) tuples."""

    def __init__(self) -> None:
        self._tail = b""
        self.bad_chunks = 0

    def feed(self, data: bytes) -> list[tuple[int, int, int, bytes]]:
        chunks = (self._tail + data).split(b"\x00")
        self._tail = chunks.pop()
        frames = []
        for chunk in chunks:
            if not chunk:
                continue
            try:
                decoded = decode_frame(cobs_decode(chunk))
            except Exception:
                decoded = None
            if decoded is None:
                self.bad_chunks += 1
                continue
            header, payload = decoded
            ts = header.timestamp.seconds * 1_000_000_000 + header.timestamp.nanos
            frames.append((header.stream_id, header.seq, ts, payload))
        return frames
