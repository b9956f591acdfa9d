"""The module's bytes against published implementations a peer would use."""

import binascii

import reference_wire as ref


def test_crc_agrees_with_binascii():
    # The stored CRC of a frame is binascii's CRC-16/CCITT-FALSE of its body.
    for payload in [b"", b"123456789", bytes(range(256)) * 3]:
        frame = ref.encode_frame(1, 2, 3, payload)
        assert binascii.crc_hqx(frame[:-2], 0xFFFF).to_bytes(2, "little") == frame[-2:]
    assert binascii.crc_hqx(b"123456789", 0xFFFF) == 0x29B1


def test_reference_encoder_matches_known_stream_bytes():
    # The same vectors the C++ codec is tested against, from the other side.
    assert ref.encode_framed(0, 0, 0, b"") == bytes.fromhex("03021A03444E00")
    assert ref.encode_framed(1, 2, 3_000_000_004, b"abc") == bytes.fromhex(
        "110A080110021A0408031004616263608A00"
    )
