"""The demo's telemetry as protobuf payloads: the messages of the shipped
data/schemas/telemetry.proto, with values that move as a real board's would.
An IMU on a board that sways, a GNSS receiver going round a block, a
four-cell battery draining under a varying load.

    values = imu_values(t_s, rng)   # a plain dict, as SchemaMap.to_mapping gives it back
    payload = encode_imu(values)    # its protobuf bytes
    payload = imu(t_s, rng)         # both at once

The bytes are written here, field by field in protobuf's wire format, so that
the demo runs on a plain install (the protobuf library is in the schema
extra); a test checks that they are the bytes the library itself writes.
"""

from __future__ import annotations

import math
import random
import struct
from typing import Any

# The enums' numbers, as telemetry.proto gives them.
GPS_FIX_3D = 3
BATTERY_DISCHARGING = 1

_VARINT, _FIXED64, _LENGTH, _FIXED32 = 0, 1, 2, 5
_FLOAT32 = struct.Struct("<f")
_FLOAT64 = struct.Struct("<d")

# A block in Stockholm that the receiver goes round, and how.
_GPS_CENTRE_DEG = (59.3293, 18.0686)
_GPS_RADIUS_M = 200.0
_GPS_SPEED_MPS = 5.0
_METRES_PER_DEGREE = 111_320.0
_CELLS = 4


class _Writer:
    """protobuf's wire format, one field at a time, in field-number order. A
    field at its default (0, 0.0, false) is left out, as proto3 leaves it out
    unless the field has presence."""

    def __init__(self) -> None:
        self.out = bytearray()

    def _tag(self, field: int, wire_type: int) -> None:
        self._varint(field << 3 | wire_type)

    def _varint(self, value: int) -> None:
        while value > 0x7F:
            self.out.append(value & 0x7F | 0x80)
            value >>= 7
        self.out.append(value)

    def varint(self, field: int, value: int, *, presence: bool = False) -> _Writer:
        if value or presence:
            self._tag(field, _VARINT)
            self._varint(value)
        return self

    def float32(self, field: int, value: float) -> _Writer:
        packed = _FLOAT32.pack(value)
        if packed != bytes(4):  # -0.0 is written: it is not the default's bits
            self._tag(field, _FIXED32)
            self.out += packed
        return self

    def float64(self, field: int, value: float) -> _Writer:
        packed = _FLOAT64.pack(value)
        if packed != bytes(8):
            self._tag(field, _FIXED64)
            self.out += packed
        return self

    def message(self, field: int, body: bytes) -> _Writer:
        self._tag(field, _LENGTH)
        self._varint(len(body))
        self.out += body
        return self

    def packed_float32(self, field: int, values: list[float]) -> _Writer:
        if values:
            self.message(field, b"".join(_FLOAT32.pack(v) for v in values))
        return self

    def bytes(self) -> bytes:
        return bytes(self.out)


def _f32(value: float) -> float:
    """`value` as a float field holds it: rounded to 32 bits."""
    return float(_FLOAT32.unpack(_FLOAT32.pack(value))[0])


def _vector(x: float, y: float, z: float) -> dict[str, float]:
    return {"x": _f32(x), "y": _f32(y), "z": _f32(z)}


def _encode_vector(v: dict[str, float]) -> bytes:
    return _Writer().float32(1, v["x"]).float32(2, v["y"]).float32(3, v["z"]).bytes()


def imu_values(t_s: float, rng: random.Random) -> dict[str, Any]:
    """An Imu `t_s` seconds in: the board sways about 0.7 Hz and warms up."""
    sway, roll = 2 * math.pi * 0.7 * t_s, 2 * math.pi * 0.45 * t_s + 1.0
    accel = _vector(
        0.35 * math.sin(sway) + rng.gauss(0, 0.02),
        0.2 * math.sin(roll) + rng.gauss(0, 0.02),
        9.81 + 0.05 * math.sin(2 * math.pi * 1.3 * t_s) + rng.gauss(0, 0.02),
    )
    gyro = _vector(
        0.15 * math.cos(roll) + rng.gauss(0, 0.005),
        -0.25 * math.cos(sway) + rng.gauss(0, 0.005),
        0.02 + rng.gauss(0, 0.005),
    )
    temperature = 31.0 + 1.5 * (1 - math.exp(-t_s / 120)) + rng.gauss(0, 0.02)
    return {"accel": accel, "gyro": gyro, "temperature_c": _f32(temperature), "saturated": False}


def encode_imu(values: dict[str, Any]) -> bytes:
    return (
        _Writer()
        .message(1, _encode_vector(values["accel"]))
        .message(2, _encode_vector(values["gyro"]))
        .float32(3, values["temperature_c"])
        .varint(4, int(values["saturated"]))
        .bytes()
    )


def gps_values(t_s: float, rng: random.Random) -> dict[str, Any]:
    """A Gps fix `t_s` seconds in: round a block at walking-to-cycling pace."""
    lat0, lon0 = _GPS_CENTRE_DEG
    angle = _GPS_SPEED_MPS * t_s / _GPS_RADIUS_M
    north, east = _GPS_RADIUS_M * math.cos(angle), _GPS_RADIUS_M * math.sin(angle)
    return {
        "latitude_deg": lat0 + north / _METRES_PER_DEGREE + rng.gauss(0, 2e-6),
        "longitude_deg": lon0 + east / (_METRES_PER_DEGREE * math.cos(math.radians(lat0))) + rng.gauss(0, 4e-6),
        "altitude_m": _f32(28.0 + rng.gauss(0, 0.5)),
        "speed_mps": _f32(_GPS_SPEED_MPS + rng.gauss(0, 0.1)),
        "heading_deg": _f32((math.degrees(angle) + 90.0) % 360.0),
        "satellites": 11 + int(t_s // 7) % 3,
        "fix": "FIX_3D",
    }


def encode_gps(values: dict[str, Any]) -> bytes:
    return (
        _Writer()
        .float64(1, values["latitude_deg"])
        .float64(2, values["longitude_deg"])
        .float32(3, values["altitude_m"])
        .float32(4, values["speed_mps"])
        .float32(5, values["heading_deg"])
        .varint(6, values["satellites"])
        .varint(7, GPS_FIX_3D if values["fix"] == "FIX_3D" else 0)
        .bytes()
    )


def battery_values(t_s: float, rng: random.Random) -> dict[str, Any]:
    """A Battery `t_s` seconds in: a 4S pack at 2 to 3 A, losing a percent a minute."""
    current = 2.4 + 0.4 * math.sin(2 * math.pi * 0.1 * t_s) + rng.gauss(0, 0.03)
    cells = [_f32(4.12 - 0.0004 * t_s - 0.012 * current + rng.gauss(0, 0.003)) for _ in range(_CELLS)]
    return {
        "voltage_v": _f32(sum(cells)),
        "current_a": _f32(current),
        "charge_percent": max(0, round(92 - t_s / 60)),
        "state": "STATE_DISCHARGING",
        "cell_voltage_v": cells,
    }


def encode_battery(values: dict[str, Any]) -> bytes:
    state = BATTERY_DISCHARGING if values["state"] == "STATE_DISCHARGING" else 0
    writer = _Writer().float32(1, values["voltage_v"]).float32(2, values["current_a"])
    if values["charge_percent"] is not None:
        writer.varint(3, values["charge_percent"], presence=True)
    return writer.varint(4, state).packed_float32(5, values["cell_voltage_v"]).bytes()


def imu(t_s: float, rng: random.Random) -> bytes:
    return encode_imu(imu_values(t_s, rng))


def gps(t_s: float, rng: random.Random) -> bytes:
    return encode_gps(gps_values(t_s, rng))


def battery(t_s: float, rng: random.Random) -> bytes:
    return encode_battery(battery_values(t_s, rng))
