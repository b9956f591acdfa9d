"""Writes the fuzzers' seed corpora from the codec's test vectors.

    .venv/bin/python fuzz/make_seeds.py
"""

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import reference_wire as ref  # noqa: E402

SEEDS = ROOT / "fuzz" / "seeds"

frames = [
    ref.encode_frame(0, 0, 0, b""),
    ref.encode_frame(1, 2, 3_000_000_004, b"abc"),
    ref.encode_frame(2**32 - 1, 2**32 - 1, -1_000_000_001, b"\x00" * 300),
    bytes.fromhex("00F0E1"),
]
streams = [ref.cobs_encode(f) + b"\x00" for f in frames]
corpora = {
    "cobs_decode": [ref.cobs_encode(f) for f in frames]
    + [bytes.fromhex(h) for h in ("01", "0101", "0311220233", "FF" + "01" * 254, "021101010101")],
    "decode_frame": frames,
    "extract_frames": [b"\x00\x00\x00\x07" + b"".join(streams), b"\x01\x00\x00\x00" + streams[1] * 3],
    "round_trip": [b"\x01\x00\x00\x00\x02\x00\x00\x00" + b"\x03" + bytes(11) + b"abc"],
    # Payloads each led by a length byte, for protobuf_columns_fuzz.cc's plan:
    # a double, a nested message, packed int32s, a group, an unknown field.
    "protobuf_columns": [
        b"".join(bytes([len(p)]) + p for p in rows)
        for rows in (
            [b"\x09" + bytes(8), b"\x92\x01\x06\x08\x05\x12\x02hi", b"\xa2\x01\x03\x01\x02\x03"],
            [b"\x9a\x01\x04\x08\x01\x18\x03", b"\xfb\x01\x08\x01\xfc\x01", b"\xf8\x7f\x07", b"\xc8\x01\x05"],
        )
    ],
}
for target, seeds in corpora.items():
    folder = SEEDS / target
    folder.mkdir(parents=True, exist_ok=True)
    for n, seed in enumerate(seeds):
        (folder / f"seed{n}").write_bytes(seed)
print("seeds in", SEEDS)
