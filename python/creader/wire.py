"""A small pure-Python encoder for the link's frames, for simulated peers.

Each frame is a header-length byte, a kelpo_schema.v1.wire.Header in protobuf
encoding, the payload and CRC-16/CCITT-FALSE (low byte first), COBS-stuffed
and ended by a zero byte. Receiving is _creader.deframe's job.
"""

from __future__ import annotations

import binascii


def _varint(value: int) -> bytes:
    value &= (1 << 64) - 1  # negative int64 values take ten bytes
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _field(number: int, value: int) -> bytes:
    return _varint(number << 3) + _varint(value) if value else b""


def encode_header(stream_id: int, seq: int, ts_ns: int) -> bytes:
    seconds = abs(ts_ns) // 1_000_000_000 * (1 if ts_ns >= 0 else -1)
    nanos = ts_ns - seconds * 1_000_000_000
    timestamp = _field(1, seconds) + _field(2, nanos)
    # The timestamp is always present, as the module writes it.
    return _field(1, stream_id) + _field(2, seq) + b"\x1a" + _varint(len(timestamp)) + timestamp


def cobs_encode(data: bytes) -> bytes:
    out = bytearray()
    for block in data.split(b"\x00"):
        while len(block) >= 254:
            out += b"\xff" + block[:254]
            block = block[254:]
        out.append(len(block) + 1)
        out += block
    # A last block of exactly 254 bytes needs no closing code byte.
    if data and data[-1] != 0 and len(data.rsplit(b"\x00", 1)[-1]) % 254 == 0:
        out.pop()
    return bytes(out)


def encode_framed(stream_id: int, seq: int, ts_ns: int, payload: bytes) -> bytes:
    header = encode_header(stream_id, seq, ts_ns)
    body = bytes([len(header)]) + header + payload
    frame = body + binascii.crc_hqx(body, 0xFFFF).to_bytes(2, "little")
    return cobs_encode(frame) + b"\x00"
