"""The strongest stream decoder a Python user can assemble from PyPI today: the
`cobs` package's C extension, binascii.crc_hqx and the upb-backed protobuf
Header class (generated with protoc at bench time). The benchmarks run it
beside the module so that "native" is measured against the best pure-Python
alternative, not a straw man.
"""

from __future__ import annotations

import binascii
import pathlib
import sys

from cobs import cobs
from google.protobuf.internal import api_implementation

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import reference_wire as ref  # noqa: E402

if not cobs._using_extension:
    raise RuntimeError("the cobs package has no C extension here; the comparison would be unfair")

BACKEND = f"cobs C extension, binascii.crc_hqx, protobuf {api_implementation.Type()}"


class PypiStreamDecoder:
    """Cuts a byte stream into (stream_id, seq, ts_ns, payload) tuples."""

    def __init__(self) -> None:
        self._tail = b""
        self.bad_chunks = 0

    def feed(self, data: bytes) -> list[tuple[int, int, int, bytes]]:
        chunks = (self._tail + data).split(b"\x00") if self._tail else data.split(b"\x00")
        self._tail = chunks.pop()
        frames = []
        append = frames.append
        decode, crc, parse = cobs.decode, binascii.crc_hqx, ref.Header.FromString
        for chunk in chunks:
            if not chunk:
                continue
            try:
                frame = decode(chunk)
            except cobs.DecodeError:
                self.bad_chunks += 1
                continue
            n = len(frame)
            header_len = frame[0] if n else 0
            if n < 3 or header_len + 3 > n or crc(frame[:-2], 0xFFFF) != frame[-2] | frame[-1] << 8:
                self.bad_chunks += 1
                continue
            try:
                header = parse(frame[1 : 1 + header_len])
            except Exception:
                self.bad_chunks += 1
                continue
            ts = header.timestamp
            append((header.stream_id, header.seq, ts.seconds * 1_000_000_000 + ts.nanos, frame[1 + header_len : -2]))
        return frames
