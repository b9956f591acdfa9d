"""The demo's simulated peer and the shipped sample: real protobuf telemetry of
the shipped .proto, with plausible values, stamped with the wall clock; and
the sample's own schema map, which names exactly the sample's streams."""

import random
import time

import pytest

import _creader
from creader import schema_option, simulated_peer, telemetry_payloads
from creader.capture import timed_frames
from ptys import PATIENCE

schema = pytest.importorskip("creader.schema")
json_format = pytest.importorskip("google.protobuf.json_format")

MESSAGES = {
    "imu": (1, telemetry_payloads.imu_values, telemetry_payloads.encode_imu),
    "gps": (2, telemetry_payloads.gps_values, telemetry_payloads.encode_gps),
    "battery": (4, telemetry_payloads.battery_values, telemetry_payloads.encode_battery),
}


@pytest.mark.parametrize("t_s", [0.0, 0.002, 1.5, 3600.0, 86_400.0])
@pytest.mark.parametrize("stream_id, values_at, encode", MESSAGES.values(), ids=MESSAGES.keys())
def test_payloads_are_the_bytes_the_protobuf_library_writes(stream_id, values_at, encode, t_s):
    shipped = schema.load()
    values = values_at(t_s, random.Random(t_s))
    message = json_format.ParseDict(values, shipped[stream_id].message_class())
    assert encode(values) == message.SerializeToString()
    assert shipped.to_mapping(encode(values), stream_id) == values


def test_a_battery_whose_gauge_has_not_learnt_the_pack_leaves_the_charge_out():
    values = telemetry_payloads.battery_values(10.0, random.Random(1)) | {"charge_percent": None}
    message = schema.load()[4].decode(telemetry_payloads.encode_battery(values))
    assert not message.HasField("charge_percent")
    values["charge_percent"] = 0  # set, to 0: present
    assert schema.load()[4].decode(telemetry_payloads.encode_battery(values)).HasField("charge_percent")


def read_until_each_stream_has(reader, count):
    frames = []
    deadline = time.monotonic() + PATIENCE
    wanted = {s.stream_id for s in simulated_peer.SIMULATED_STREAMS}
    while time.monotonic() < deadline:
        frames += reader.poll_batch(100)
        got = {sid: sum(f.stream_id == sid for f in frames) for sid in wanted}
        if min(got.values()) >= count:
            break
    return frames


def test_the_peer_sends_telemetry_the_shipped_map_decodes_stamped_with_the_wall_clock():
    shipped = schema.load()
    before = time.time_ns()
    with simulated_peer.SimulatedLink() as link:
        with _creader.Reader(link.path) as reader:
            link.start()
            frames = read_until_each_stream_has(reader, 3)
    after = time.time_ns()
    assert {f.stream_id for f in frames} == {1, 2, 3, 4}
    assert all(before <= f.ts_ns <= after for f in frames)  # nanoseconds since the Unix epoch
    values = {f.stream_id: shipped.to_mapping(f.payload, f.stream_id) for f in frames if f.stream_id in shipped}
    assert 9.0 < values[1]["accel"]["z"] < 10.5 and 25 < values[1]["temperature_c"] < 40
    assert abs(values[2]["latitude_deg"] - 59.33) < 0.01 and values[2]["fix"] == "FIX_3D"
    assert 14.0 < values[4]["voltage_v"] < 17.0 and len(values[4]["cell_voltage_v"]) == 4
    assert 3 not in shipped  # the camera's chunks stay bytes
    assert {len(f.payload) for f in frames if f.stream_id == 3} == {simulated_peer.CAMERA_CHUNK_BYTES}


def test_the_sample_s_map_decodes_every_frame_of_the_sample():
    sample_map = schema_option.schema_for(None, None)
    frames = list(timed_frames(None))
    assert sorted(sample_map) == sorted({f.stream_id for f in frames}) == [1, 2, 7]
    decoded = [sample_map.to_mapping(f.payload, f.stream_id) for f in frames]
    assert [f.ts_ns for f in frames][:2] == [1_765_789_200_000_000_000] * 2  # 2025-12-15T09:00:00Z
    imu = [d for d, f in zip(decoded, frames) if f.stream_id == 1]
    motor = [d for d, f in zip(decoded, frames) if f.stream_id == 7]
    assert all(9.0 < d["accel"]["z"] < 10.5 for d in imu)
    assert [d["t_ms"] for d in motor] == [0, 60, 120, 180] and all(1000 < d["rpm"] < 1400 for d in motor)


def test_a_capture_of_its_own_has_no_map_unless_one_is_named(tmp_path):
    assert schema_option.schema_for(str(tmp_path / "any.bin"), None) is None
    assert sorted(schema_option.schema_for(str(tmp_path / "any.bin"), "5=struct:<h:level")) == [5]
