"""Schema maps: loading them (and refusing bad ones in one line), decoding
payloads one at a time and by batch to Arrow and NumPy."""

import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
from importlib import resources

import _creader
import pyarrow as pa
import pytest
from google.protobuf import descriptor_pb2

from creader import schema

SCHEMAS = pathlib.Path(str(resources.files("creader").joinpath("data", "schemas")))
PKG = "kelpo_schema.v1.telemetry"
MOTOR = "<IhhB3x"
MOTOR_FIELDS = ["t_ms", "current_ma", "rpm", "flags"]

DECODERS = '''
def gps(data):
    if data == b"raise":
        raise ValueError("no fix")
    if data == b"junk":
        return 7
    if data == b"text":
        return {"lat": "north"}
    if data == b"object":
        return {"lat": object()}
    return {"lat": int.from_bytes(data[:2], "little"), "tag": data[2:].decode()}
'''

EXTRA_PROTO = """
syntax = "proto3";
package extra;
message Tree {
  string label = 1;
  map<string, int32> counts = 2;
  repeated Tree children = 3;
  oneof pick { int32 number = 4; string word = 5; }
}
"""


@pytest.fixture
def here(tmp_path):
    for name in ("telemetry.proto", "telemetry.binpb"):
        shutil.copy(SCHEMAS / name, tmp_path)
    (tmp_path / "decoders.py").write_text(DECODERS)
    return tmp_path


def write_map(directory, text):
    path = directory / "map.toml"
    path.write_text(text)
    return path


FULL_MAP = f"""
descriptor_set = "telemetry.binpb"
[streams.1]
name = "imu"
protobuf = "{PKG}.Imu"
[streams.4]
protobuf = "{PKG}.Battery"
[streams.5]
name = "motor"
struct = "{MOTOR}"
fields = {json.dumps(MOTOR_FIELDS)}
[streams.9]
name = "gps"
python = "decoders.py:gps"
"""


def imu(x=1.5):
    m = schema.load()[1].message_class()
    m.accel.x = x
    m.gyro.z = -2.0
    m.saturated = True
    return m


def battery(**fields):
    return schema.load()[4].message_class(**fields)


def columns(*frames):
    data = b"".join(_creader.encode(sid, seq, 1000 * (seq + 1), payload) for seq, (sid, payload) in enumerate(frames))
    cols, consumed = _creader.deframe_columns(data)
    assert consumed == len(data) and len(cols) == len(frames)
    return cols


def test_the_committed_descriptor_set_is_the_proto_compiled(tmp_path):
    out = tmp_path / "set.binpb"
    subprocess.run(
        [sys.executable, "-m", "grpc_tools.protoc", f"-I{SCHEMAS}", "--include_imports",
         f"--descriptor_set_out={out}", str(SCHEMAS / "telemetry.proto")],
        check=True, timeout=120,
    )
    parse = descriptor_pb2.FileDescriptorSet.FromString
    assert parse(out.read_bytes()) == parse((SCHEMAS / "telemetry.binpb").read_bytes())


def test_the_shipped_map_names_the_demo_streams():
    shipped = schema.load()
    assert {sid: (s.name, s.kind, s.type_name) for sid, s in shipped.items()} == {
        1: ("imu", "protobuf", f"{PKG}.Imu"),
        2: ("gps", "protobuf", f"{PKG}.Gps"),
        4: ("battery", "protobuf", f"{PKG}.Battery"),
    }


@pytest.mark.parametrize(
    "source",
    [
        'descriptor_set = "telemetry.binpb"',
        'proto = "telemetry.proto"',
        'proto = ["telemetry.proto"]\nproto_path = ["."]',
        'descriptor_set = ["telemetry.binpb"]\nproto = "telemetry.proto"',
    ],
)
def test_good_maps_load(here, source):
    text = FULL_MAP.replace('descriptor_set = "telemetry.binpb"', source)
    loaded = schema.load(write_map(here, text))
    assert {sid: (s.name, s.kind) for sid, s in loaded.items()} == {
        1: ("imu", "protobuf"), 4: ("stream/4", "protobuf"), 5: ("motor", "struct"), 9: ("gps", "python"),
    }
    assert loaded.absent([1, 5, 7]) == [4, 9]


STREAM = '[streams.1]\nprotobuf = "kelpo_schema.v1.telemetry.Imu"'
BAD_MAPS = [
    ("not toml = = 1", "not TOML"),
    ("", "no [streams.ID] tables"),
    ('colour = "red"\n' + STREAM, "unknown key 'colour'"),
    ('[streams.x]\nstruct = "<I"\nfields = ["a"]', "streams.x: a stream id is an integer from 0 to 4294967295"),
    ('[streams.4294967296]\nstruct = "<I"\nfields = ["a"]', "streams.4294967296: a stream id"),
    ('[streams.-1]\nstruct = "<I"\nfields = ["a"]', "streams.-1: a stream id"),
    ('[streams.1]\nstruct = "<I"\nfields = ["a"]\n[streams.01]\nstruct = "<I"\nfields = ["a"]',
     "streams.01: names stream 1 a second time"),
    ('[streams.2]\nname = "x"', "streams.2: needs exactly one of protobuf, struct or python"),
    ('[streams.2]\nstruct = "<I"\nfields = ["a"]\npython = "decoders.py:gps"', "needs exactly one of"),
    ('[streams.2]\nstruct = "<I"\nfields = ["a"]\ncolour = 1', "streams.2: unknown key 'colour'"),
    (STREAM, "streams.1: protobuf 'kelpo_schema.v1.telemetry.Imu' needs a descriptor_set or proto"),
    ('descriptor_set = "telemetry.binpb"\n[streams.1]\nprotobuf = "nope.Imu"', "streams.1: no message 'nope.Imu' in"),
    ('descriptor_set = "absent.binpb"\n' + STREAM, "absent.binpb: No such file"),
    ('descriptor_set = "decoders.py"\n' + STREAM, "decoders.py is not a FileDescriptorSet"),
    ('descriptor_set = 3\n' + STREAM, "descriptor_set must be a path or a list of paths"),
    ('proto = "broken.proto"\n' + STREAM, "broken.proto:2:"),
    ('proto = "absent.proto"\n' + STREAM, "absent.proto: No such file"),
    ('descriptor_set = "fifo"\n' + STREAM, "fifo: not a regular file"),
    ('proto = "fifo"\n' + STREAM, "fifo: not a regular file"),
    ('[streams.2]\nstruct = "<Iz"\nfields = ["a"]', "streams.2: struct format '<Iz'"),
    ('[streams.2]\nstruct = "<IH"\nfields = ["a"]', "struct format '<IH' holds 2 items but fields has 1 name"),
    ('[streams.2]\nstruct = "<IH"\nfields = ["a", "a"]', "fields names a field twice"),
    ('[streams.2]\nstruct = "<I"', "fields must be a list of field names"),
    ('[streams.2]\npython = "decoders.py"', "python decoder 'decoders.py' is not module:function"),
    ('[streams.2]\npython = "decoders.py:nope"', "decoders.py has no function 'nope'"),
    ('[streams.2]\npython = "raising.py:f"', "importing raising.py: RuntimeError: at import"),
    ('[streams.2]\npython = "no_such_module_here:f"', "importing no_such_module_here: ModuleNotFoundError"),
    ('[streams.2]\npython = "exiting.py:f"', "importing exiting.py: SystemExit: 4"),
    # Layouts that could not decode sanely: an item of no bytes, no bytes at
    # all, a record larger than any frame's payload.
    ('[streams.2]\nstruct = "<0s"\nfields = ["a"]', "struct format '<0s': 0s holds nothing"),
    ('[streams.2]\nstruct = "<I0H"\nfields = ["a", "b"]', "struct format '<I0H': 0H holds nothing"),
    ('[streams.2]\nstruct = "<"\nfields = []', "struct format '<' takes no bytes"),
    ('[streams.2]\nstruct = "<1000000000s"\nfields = ["a"]', "takes 1000000000 bytes, over the 4177848"),
    ('[streams.2]\nstruct = "<4177849x"\nfields = []', "takes 4177849 bytes"),
    ('[streams.2]\nstruct = "<I"\nfields = ["a", "b"]', "holds 1 item but fields has 2 names"),
]


@pytest.mark.parametrize(("text", "expected"), BAD_MAPS)
def test_bad_maps_are_one_line_naming_the_file(here, text, expected):
    (here / "broken.proto").write_text('syntax = "proto3";\nmessage {\n')
    (here / "raising.py").write_text("raise RuntimeError('at import')\n")
    (here / "exiting.py").write_text("import sys\nsys.exit(4)\n")
    os.mkfifo(here / "fifo")  # nobody writes it: reading it would wait for ever
    path = write_map(here, text)
    with pytest.raises(schema.SchemaError) as caught:
        schema.load(path)
    message = str(caught.value)
    assert "\n" not in message and message.startswith(f"{path}: ")
    assert expected in message


@pytest.mark.parametrize(("name", "expected"), [("absent.toml", "No such file"), ("fifo", "not a regular file")])
def test_a_map_that_cannot_be_read_is_one_line(tmp_path, name, expected):
    os.mkfifo(tmp_path / "fifo")
    with pytest.raises(schema.SchemaError, match=f"{name}: {expected}"):
        schema.load(tmp_path / name)


@pytest.mark.parametrize(
    ("text", "kind"),
    [
        (f"3=telemetry.proto:{PKG}.Battery", "protobuf"),
        (f"3=telemetry.binpb:{PKG}.Battery", "protobuf"),
        (f"3=struct:{MOTOR}:{','.join(MOTOR_FIELDS)}", "struct"),
        ("3=python:decoders.py:gps", "python"),
    ],
)
def test_quick_forms_name_one_stream(here, text, kind):
    one = schema.quick(text, base=here)
    assert list(one) == [3] and one[3].kind == kind and one[3].name == "stream/3"


@pytest.mark.parametrize(
    ("text", "expected"),
    [("3", "ID=TYPE"), ("x=struct:<I:a", "a stream id"), ("3=struct:<I", "struct:FORMAT:FIELD"),
     ("-1=struct:<I:a", "'-1' before '=': a stream id is an integer from 0 to 4294967295"),
     ("3=telemetry.binpb:nope.Msg", "no message 'nope.Msg'"), ("3=Battery", "ID=FILE.proto:MESSAGE")],
)
def test_bad_quick_forms_are_one_line(here, text, expected):
    with pytest.raises(schema.SchemaError, match=expected):
        schema.quick(text, base=here)


def test_payloads_decode_one_at_a_time(here):
    loaded = schema.load(write_map(here, FULL_MAP))
    frames, _ = _creader.deframe(
        _creader.encode(1, 0, 0, imu().SerializeToString())
        + _creader.encode(5, 1, 0, struct.pack(MOTOR, 7, -3, 1200, 5))
        + _creader.encode(9, 2, 0, b"\x10\x00north")
    )
    assert loaded.decode(frames[0]).SerializeToString() == imu().SerializeToString()
    assert loaded.to_mapping(frames[0]) == {
        "accel": {"x": 1.5, "y": 0.0, "z": 0.0}, "gyro": {"x": 0.0, "y": 0.0, "z": -2.0},
        "temperature_c": 0.0, "saturated": True,
    }
    assert loaded.decode(frames[1]) == {"t_ms": 7, "current_ma": -3, "rpm": 1200, "flags": 5}
    assert loaded.decode(frames[2]) == {"lat": 16, "tag": "north"}
    payload = battery(state=2, cell_voltage_v=[4.0, 4.5]).SerializeToString()
    assert loaded.to_mapping(payload, stream_id=4) == {
        "voltage_v": 0.0, "current_a": 0.0, "charge_percent": None, "state": "STATE_CHARGING",
        "cell_voltage_v": [4.0, 4.5],
    }


@pytest.mark.parametrize(
    ("stream_id", "payload", "reason"),
    [
        (1, b"\xff\xff", "protobuf payload did not parse"),
        (5, b"\x01\x02", "payload of 2 bytes, the layout takes 12"),
        (9, b"raise", "decoder raised ValueError"),
        (9, b"junk", "decoder returned int, not a mapping"),
        (7, b"", "no schema for this stream"),
    ],
)
def test_a_payload_that_does_not_decode_is_a_payload_error(here, stream_id, payload, reason):
    loaded = schema.load(write_map(here, FULL_MAP))
    with pytest.raises(schema.PayloadError) as caught:
        loaded.decode(payload, stream_id=stream_id)
    assert (caught.value.stream_id, caught.value.reason) == (stream_id, reason)


def test_bad_payloads_in_a_batch_are_counted_per_reason_and_kept(here):
    loaded = schema.load(write_map(here, FULL_MAP))
    good_imu = imu().SerializeToString()
    good_motor = struct.pack(MOTOR, 1, 2, 3, 4)
    cols = columns(
        (1, good_imu), (1, b"\xff\xff"), (5, good_motor), (5, b"\x00"), (1, b"\x0a\x05"),
        (9, b"raise"), (9, b"junk"), (9, b"\x01\x00a"), (9, b"text"), (2, b"unmapped"), (5, good_motor),
        (9, b"object"),
    )
    decoded = loaded.decode_columns(cols)
    assert set(decoded) == {1, 5, 9}
    assert decoded[1].bad == {"protobuf payload did not parse": 2}
    assert decoded[5].bad == {"payload of 1 bytes, the layout takes 12": 1}
    assert decoded[9].bad == {
        "decoder raised ValueError": 1, "decoder returned int, not a mapping": 1,
        "decoder returned values that do not fit the columns": 2,
    }
    rows = decoded[1].table.select(["seq", "accel", "bad", "bad_payload"]).to_pylist()
    assert rows == [
        {"seq": 0, "accel": {"x": 1.5, "y": 0.0, "z": 0.0}, "bad": None, "bad_payload": None},
        {"seq": 1, "accel": None, "bad": "protobuf payload did not parse", "bad_payload": b"\xff\xff"},
        {"seq": 4, "accel": None, "bad": "protobuf payload did not parse", "bad_payload": b"\x0a\x05"},
    ]
    motor = decoded[5].table.select(["seq", "rpm", "bad_payload"]).to_pylist()
    assert motor == [{"seq": 2, "rpm": 3, "bad_payload": None}, {"seq": 3, "rpm": None, "bad_payload": b"\x00"},
                     {"seq": 10, "rpm": 3, "bad_payload": None}]
    gps = decoded[9].table.select(["seq", "lat", "tag", "bad_payload"]).to_pylist()
    assert [(r["seq"], r["lat"], r["bad_payload"]) for r in gps] == [
        (5, None, b"raise"), (6, None, b"junk"), (7, 1, None), (8, None, b"text"), (11, None, b"object"),
    ]


def test_struct_layouts_decode_to_numpy_without_an_object_per_frame(here):
    loaded = schema.load(write_map(here, FULL_MAP))
    first, last = struct.pack(MOTOR, 7, -3, 1200, 5), struct.pack(MOTOR, 8, 4, 5, 6)
    cols = columns((5, first), (1, b""), (5, b"short"), (5, last))
    rows = loaded[5].to_numpy(cols)
    assert rows.array.dtype.names == tuple(MOTOR_FIELDS) and rows.array.dtype.itemsize == 12
    assert rows.array.tolist() == [(7, -3, 1200, 5), (8, 4, 5, 6)]
    assert (rows.rows.tolist(), rows.bad_rows.tolist()) == ([0, 3], [2])
    assert rows.bad == {"payload of 5 bytes, the layout takes 12": 1}


@pytest.mark.parametrize("cells", [0, 1, 40, 4096, 20000])
def test_a_batch_decodes_as_each_payload_does(cells):
    # Payload sizes on either side of each varint length boundary.
    loaded = schema.load()
    payloads = [battery(voltage_v=float(i), cell_voltage_v=[0.5] * (cells + i)).SerializeToString() for i in range(3)]
    # Another stream's frames between them: the batch's payloads are not one run.
    table = loaded.to_arrow(columns(*((sid, p) for p in payloads for sid in (4, 2))), 4).table
    fields = ["voltage_v", "current_a", "charge_percent", "state", "cell_voltage_v"]
    assert table.select(fields).to_pylist() == [loaded.to_mapping(p, stream_id=4) for p in payloads]


def test_arrow_columns_have_the_types_of_the_fields(here):
    loaded = schema.load()
    cols = columns((1, imu().SerializeToString()), (4, battery(charge_percent=80, state=4).SerializeToString()))
    rx_ns = memoryview(b"\x07" + bytes(7)).cast("q")  # only the first frame's receive time is known
    imu_table = loaded.to_arrow(cols, 1, rx_ns=rx_ns).table
    utc = pa.timestamp("ns", tz="UTC")
    vector = pa.struct([("x", pa.float32()), ("y", pa.float32()), ("z", pa.float32())])
    assert imu_table.schema == pa.schema([
        ("stream_id", pa.uint32()), ("seq", pa.uint32()), ("ts_ns", utc), ("rx_ns", utc),
        ("accel", vector), ("gyro", vector), ("temperature_c", pa.float32()), ("saturated", pa.bool_()),
        ("bad", pa.string()), ("bad_payload", pa.binary()),
    ])
    assert imu_table.schema == loaded[1].arrow_schema(rx_ns=True)
    assert imu_table["rx_ns"].cast(pa.int64()).to_pylist() == [7]
    battery_table = loaded.to_arrow(cols, 4, rx_ns=rx_ns).table
    assert battery_table.schema.field("cell_voltage_v").type == pa.list_(pa.float32())
    assert battery_table.schema.field("state").type == pa.string()
    assert battery_table.select(["rx_ns", "charge_percent", "state"]).to_pylist() == [
        {"rx_ns": None, "charge_percent": 80, "state": "STATE_FAULT"}
    ]
    assert battery_table.schema == loaded[4].arrow_schema(rx_ns=True)


def test_maps_oneofs_and_messages_that_hold_themselves(tmp_path):
    (tmp_path / "extra.proto").write_text(EXTRA_PROTO)
    loaded = schema.quick("2=extra.proto:extra.Tree", base=tmp_path)
    tree = loaded[2].message_class(label="root", counts={"a": 1}, word="w")
    tree.children.add(label="leaf", number=3).children.add(label="deeper")
    table = loaded.to_arrow(columns((2, tree.SerializeToString())), 2).table
    assert table.schema.field("counts").type == pa.map_(pa.string(), pa.int32())
    assert table.schema.field("children").type == pa.list_(pa.binary())  # the nested copies stay serialized
    row = table.select(["label", "counts", "number", "word"]).to_pylist()[0]
    assert row == {"label": "root", "counts": [("a", 1)], "number": None, "word": "w"}
    assert table["children"].to_pylist() == [[tree.children[0].SerializeToString()]]


def test_flatten_gives_dotted_names_and_text_for_csv(here):
    loaded = schema.load()
    cols = columns((1, imu().SerializeToString()), (4, battery(cell_voltage_v=[4.0]).SerializeToString()))
    flat = schema.flatten(loaded.to_arrow(cols, 1).table)
    assert flat.column_names[3:9] == ["accel.x", "accel.y", "accel.z", "gyro.x", "gyro.y", "gyro.z"]
    text = schema.flatten(loaded.to_arrow(cols, 4).table, text=True)
    assert text["cell_voltage_v"].to_pylist() == ["[4.0]"]


def test_mcap_pieces(here):
    loaded = schema.load(write_map(here, FULL_MAP))
    proto = loaded[4].mcap_schema()
    assert (proto.name, proto.encoding, proto.message_encoding) == (f"{PKG}.Battery", "protobuf", "protobuf")
    assert [f.name for f in descriptor_pb2.FileDescriptorSet.FromString(proto.data).file] == ["telemetry.proto"]
    payload = battery(voltage_v=3.0).SerializeToString()
    assert loaded[4].mcap_message(payload) == payload
    motor = loaded[5].mcap_schema()
    assert (motor.name, motor.encoding, motor.message_encoding) == ("motor", "jsonschema", "json")
    assert json.loads(motor.data)["properties"]["rpm"] == {"type": "integer"}
    message = loaded[5].mcap_message(struct.pack(MOTOR, 1, 2, 3, 4))
    assert json.loads(message) == {"t_ms": 1, "current_ma": 2, "rpm": 3, "flags": 4}
    with pytest.raises(schema.PayloadError):
        loaded[9].mcap_message(b"junk")


def test_a_field_named_like_a_common_column_is_renamed(here):
    loaded = schema.quick("3=struct:<HB:seq,bad", base=here)
    table = loaded.to_arrow(columns((3, struct.pack("<HB", 9, 1))), 3).table
    assert table.select(["seq", "seq_", "bad_"]).to_pylist() == [{"seq": 0, "seq_": 9, "bad_": 1}]


def test_a_schema_argument_is_a_map_file_or_a_quick_form(here, monkeypatch):
    monkeypatch.chdir(here)
    assert list(schema.from_argument(str(SCHEMAS / "telemetry.toml"))) == [1, 2, 4]
    assert list(schema.from_argument(f"7=telemetry.binpb:{PKG}.Imu")) == [7]


@pytest.mark.parametrize("stream_id", [1, 4, 5, 9])
def test_a_batch_without_the_stream_is_an_empty_table(here, stream_id):
    loaded = schema.load(write_map(here, FULL_MAP))
    decoded = loaded.to_arrow(columns((2, b"other")), stream_id)
    assert decoded.table.num_rows == 0 and not decoded.bad


@pytest.mark.parametrize(
    ("fmt", "values"),
    [
        ("@bi3c?e5sP", (-2, 70000, b"a", b"b", b"c", True, 1.5, b"hello", 2**40)),
        (">qQfd", (-(2**40), 2**63 + 1, 0.25, -1e300)),
        ("=Hx?", (65535, False)),
        ("<2h", (-1, 1)),
    ],
)
def test_struct_layouts_agree_with_the_struct_module(here, fmt, values):
    names = ",".join(f"f{i}" for i in range(len(values)))
    loaded = schema.quick(f"3=struct:{fmt}:{names}", base=here)
    payload = struct.pack(fmt, *values)
    cols = columns((3, payload), (3, payload))
    assert loaded[3].to_numpy(cols).array.tolist() == [values, values]
    table = loaded.to_arrow(cols, 3).table
    assert table.drop_columns(["stream_id", "seq", "ts_ns", "bad", "bad_payload"]).to_pylist()[0] == dict(
        zip(names.split(","), values)
    )
    assert loaded.decode(payload, stream_id=3) == dict(zip(names.split(","), values))


def test_a_descriptor_set_without_protobufs_own_imports_still_loads(tmp_path):
    (tmp_path / "stamped.proto").write_text(
        'syntax = "proto3";\npackage s;\nimport "google/protobuf/timestamp.proto";\n'
        "message Stamped { google.protobuf.Timestamp at = 1; }\n"
    )
    subprocess.run(
        [sys.executable, "-m", "grpc_tools.protoc", f"-I{tmp_path}", "--descriptor_set_out=stamped.binpb",
         str(tmp_path / "stamped.proto")],
        check=True, timeout=120, cwd=tmp_path,
    )
    loaded = schema.quick("1=stamped.binpb:s.Stamped", base=tmp_path)
    payload = loaded[1].message_class(at={"seconds": 5, "nanos": 7}).SerializeToString()
    assert loaded.to_mapping(payload, 1) == {"at": {"seconds": 5, "nanos": 7}}
    names = [f.name for f in descriptor_pb2.FileDescriptorSet.FromString(loaded[1].mcap_schema().data).file]
    assert names == ["google/protobuf/timestamp.proto", "stamped.proto"]


HOSTILE_DECODERS = """
import sys

def nest(depth):
    value = {"v": 1}
    for _ in range(depth):
        value = {"x": value}
    return value

def holds_itself(data):
    d = {"a": 1}
    d["self"] = d
    return d

def list_holds_itself(data):
    items = [1]
    items.append(items)
    return {"items": items}

def shared(data):
    leaf = {"v": 1}
    return {"a": leaf, "b": [leaf, leaf]}

def shallow(data):
    return nest(31)

def too_deep(data):
    return nest(32)

def very_deep(data):
    return nest(5000)

def nested_int_key(data):
    return {"a": {1: 2}}

def exits(data):
    sys.exit(3)

def closes(data):
    raise GeneratorExit

def tuples(data):
    return {"t": (1, 2)}
"""


@pytest.fixture
def hostile(tmp_path):
    (tmp_path / "hostile.py").write_text(HOSTILE_DECODERS)
    return tmp_path


@pytest.mark.parametrize(
    ("function", "reason"),
    [
        ("holds_itself", "decoder returned a value that holds itself"),
        ("list_holds_itself", "decoder returned a value that holds itself"),
        ("too_deep", "decoder returned values nested over 32 deep"),
        # Arrow took memory quadratic in the depth here (gigabytes at 2000).
        ("very_deep", "decoder returned values nested over 32 deep"),
        ("nested_int_key", "decoder returned a mapping with keys that are not strings"),
        ("exits", "decoder raised SystemExit"),
        ("closes", "decoder raised GeneratorExit"),
    ],
)
def test_a_python_decoders_unusable_result_is_a_bad_payload(hostile, function, reason):
    loaded = schema.quick(f"9=python:hostile.py:{function}", base=hostile)
    with pytest.raises(schema.PayloadError) as caught:
        loaded.decode(b"\x01", 9)
    assert caught.value.reason == reason
    with pytest.raises(schema.PayloadError):
        loaded[9].mcap_message(b"\x01")
    decoded = loaded.to_arrow(columns((9, b"\x01"), (9, b"\x02")), 9)
    assert decoded.bad == {reason: 2}
    assert decoded.table["bad_payload"].to_pylist() == [b"\x01", b"\x02"]


@pytest.mark.parametrize(
    ("function", "expected"),
    [
        ("shared", {"a": {"v": 1}, "b": [{"v": 1}, {"v": 1}]}),  # shared is not circular
        ("tuples", {"t": [1, 2]}),
    ],
)
def test_a_python_decoders_result_becomes_plain_data(hostile, function, expected):
    loaded = schema.quick(f"9=python:hostile.py:{function}", base=hostile)
    assert loaded.decode(b"\x01", 9) == expected
    assert json.loads(loaded[9].mcap_message(b"\x01")) == expected
    assert loaded.to_arrow(columns((9, b"\x01")), 9).table.drop_columns(
        ["stream_id", "seq", "ts_ns", "bad", "bad_payload"]).to_pylist() == [expected]


def test_a_result_nested_to_the_limit_decodes(hostile):
    loaded = schema.quick("9=python:hostile.py:shallow", base=hostile)
    value = loaded.decode(b"\x01", 9)
    for _ in range(31):
        value = value["x"]
    assert value == {"v": 1}
    assert not loaded.to_arrow(columns((9, b"\x01")), 9).bad


def test_what_a_decoder_prints_goes_to_stderr(tmp_path, capsys):
    (tmp_path / "noisy.py").write_text(
        "print('at import')\ndef f(data):\n    print('decoding')\n    return {'a': 1}\n"
    )
    loaded = schema.quick("9=python:noisy.py:f", base=tmp_path)
    assert loaded.decode(b"\x01", 9) == {"a": 1}
    assert loaded.to_arrow(columns((9, b"\x01")), 9).table["a"].to_pylist() == [1]
    out, err = capsys.readouterr()
    assert out == ""
    assert err.splitlines() == ["at import", "decoding", "decoding"]


def test_a_struct_record_of_a_megabyte_decodes(here):
    loaded = schema.quick("3=struct:<1000000s:blob", base=here)
    blob = bytes(range(256)) * 3906 + b"z" * 64
    decoded = loaded.to_arrow(columns((3, blob), (4, b"other"), (3, b"short"), (3, blob)), 3)
    assert decoded.table["blob"].to_pylist() == [blob, None, blob]
    assert decoded.bad == {"payload of 5 bytes, the layout takes 1000000": 1}


def test_receive_times_are_int64_nanoseconds_no_more_than_the_frames(here):
    import numpy as np

    loaded = schema.quick("3=struct:<B:a", base=here)
    cols = columns((3, b"\x01"), (3, b"\x02"), (3, b"\x03"))
    table = loaded.to_arrow(cols, 3, rx_ns=np.array([5, 6], np.int64)).table
    assert table["rx_ns"].cast(pa.int64()).to_pylist() == [5, 6, None]
    for rx_ns, error in [(np.array([1.5]), TypeError), ([1.5, 2.5], TypeError), (b"\x00" * 8, TypeError),
                         (np.zeros((1, 3), np.int64), TypeError), (np.arange(8, dtype=np.int64), ValueError)]:
        with pytest.raises(error, match=r"^to_arrow\(\): rx_ns "):
            loaded.to_arrow(cols, 3, rx_ns=rx_ns)


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        (lambda m, c: schema.quick(None), "quick(): text takes a str, got NoneType None"),
        (lambda m, c: schema.quick("3=struct:<B:a", base=3), "quick(): base takes a path"),
        (lambda m, c: schema.from_argument(None), "from_argument(): text takes a str, got NoneType None"),
        (lambda m, c: schema.load(3), "load(): path takes a path"),
        (lambda m, c: schema.flatten(None), "flatten(): table takes a pyarrow.Table, got NoneType None"),
        (lambda m, c: m.to_arrow(None, stream_id=3), "to_arrow(): columns takes a FrameColumns, got NoneType None"),
        (lambda m, c: m[3].to_numpy(None), "to_numpy(): columns takes a FrameColumns"),
        (lambda m, c: m.decode_columns(b""), "decode_columns(): columns takes a FrameColumns"),
        (lambda m, c: m.to_arrow(c, stream_id="3"),
         "to_arrow(): stream_id takes an int from 0 to 4294967295, got str '3'"),
        (lambda m, c: m.to_arrow(c, stream_id=None), "to_arrow(): stream_id takes an int from 0 to 4294967295"),
        (lambda m, c: m.to_arrow(c, stream_id=-1), "to_arrow(): stream_id takes an int from 0 to 4294967295"),
        (lambda m, c: m.decode(b"\x01", 3.0), "decode(): stream_id takes an int"),
        (lambda m, c: m.decode("text", 3), "decode(): payload takes bytes-like, got str 'text'"),
        (lambda m, c: m.to_mapping(b"\x01", "3"), "to_mapping(): stream_id takes an int"),
        (lambda m, c: m.absent(None), "absent(): seen takes an iterable"),
    ],
)
def test_wrong_argument_types_are_one_type_error_naming_the_argument(here, call, expected):
    loaded = schema.quick("3=struct:<B:a", base=here)
    with pytest.raises(TypeError) as caught:
        call(loaded, columns((3, b"\x01")))
    assert str(caught.value).startswith(expected)


@pytest.mark.parametrize("text", ["-1=struct:<B:a", "1.5=struct:<B:a", "abc=x.proto:M"])
def test_a_schema_argument_with_a_bad_id_names_the_id(here, monkeypatch, text):
    monkeypatch.chdir(here)
    with pytest.raises(schema.SchemaError, match="before '=': a stream id is an integer"):
        schema.from_argument(text)


def test_a_proto_in_a_directory_whose_name_holds_a_colon_is_one_line(tmp_path):
    odd = tmp_path / "a:b"
    odd.mkdir()
    shutil.copy(SCHEMAS / "telemetry.proto", odd)
    with pytest.raises(schema.SchemaError, match="protoc cannot take a directory whose path holds ':'"):
        schema.quick(f"3=a:b/telemetry.proto:{PKG}.Battery", base=tmp_path)


@pytest.mark.parametrize(("depth", "reason"), [(100, None), (101, "protobuf payload nests messages over 100 deep")])
def test_a_message_nested_past_upbs_limit_is_named_so(tmp_path, depth, reason):
    (tmp_path / "n.proto").write_text('syntax = "proto3";\npackage d;\nmessage N { N n = 1; int32 v = 2; }\n')
    loaded = schema.quick("1=n.proto:d.N", base=tmp_path)
    # Each level is a tag and a length in front of the one inside it.
    payload = b"\x10\x01"
    for _ in range(depth):
        payload = b"\x0a" + _varint(len(payload)) + payload
    decoded = loaded.to_arrow(columns((1, payload)), 1)
    assert decoded.table["bad"].to_pylist() == [reason]
    if reason is not None:
        with pytest.raises(schema.PayloadError, match=reason):
            loaded.decode(payload, 1)


def _varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def test_flatten_keeps_column_names_distinct():
    table = pa.Table.from_pylist([{"a.b": 1, "a": {"b": 2}, "a.b_2": 3}])
    flat = schema.flatten(table)
    assert flat.column_names == ["a.b", "a.b_3", "a.b_2"]
    assert flat.to_pylist() == [{"a.b": 1, "a.b_3": 2, "a.b_2": 3}]
