"""Protobuf batches by the columnar decoder in _creader: the same tables as
upb's parse gives (the `columnar = False` way), on random messages, on their
mutations and on random wire bytes, and what stays with upb."""

import subprocess
import sys

import _creader
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from creader import schema

RICH3 = """
syntax = "proto3";
package rich;
enum Colour { COLOUR_NONE = 0; RED = 1; GREEN = 2; }
message Leaf { sint32 s = 1; string name = 2; repeated fixed64 f = 3; bytes raw = 4; }
message Rich3 {
  double d = 1; float f = 2; int64 i64 = 3; uint64 u64 = 4; int32 i32 = 5; fixed64 fx64 = 6;
  fixed32 fx32 = 7; bool b = 8; string s = 9; Leaf leaf = 10; bytes by = 11; uint32 u32 = 12;
  Colour colour = 13; sfixed32 sf32 = 14; sfixed64 sf64 = 15; sint32 si32 = 16; sint64 si64 = 17;
  optional int32 maybe = 18; optional string maybe_s = 19; repeated Leaf leaves = 20;
  repeated int32 ri = 21; repeated string rs = 22; repeated bool rb = 23; repeated Colour rc = 24;
  repeated double rd = 25; repeated sint64 rsi = 26 [packed = false]; optional Leaf maybe_leaf = 27;
  uint32 far = 5000;
  oneof pick { int32 pn = 30; string ps = 31; Leaf pl = 32; }
}
message Empty {}
message WithEmpty { Empty e = 1; repeated Empty es = 2; }
"""
RICH2 = """
syntax = "proto2";
package rich2;
message Inner2 {
  enum Kind { ONE = 1; TWO = 2; }
  optional Kind kind = 1; repeated Kind kinds = 2; optional string label = 3;
}
message Inner { optional int32 a = 1; repeated Inner2 deeper = 2; }
message Rich2 {
  required int32 r = 1; optional string s = 2 [default = "x"]; optional Inner inner = 3;
  optional Inner2.Kind k = 4; repeated Inner2.Kind ks = 5 [packed = true]; repeated Inner2 items = 6;
  optional bytes b = 7; optional uint64 big = 8; repeated float rf = 9;
  oneof choice { Inner in = 10; uint32 num = 11; Inner2.Kind kind = 12; }
}
"""
LEFT_TO_UPB = """
syntax = "proto2";
package upb;
message Counted { map<string, int32> counts = 1; }
message Either { oneof pick { int32 n = 1; string w = 2; } }
message Tree { optional string label = 1; repeated Tree children = 2; }
message Grouped { optional group G = 1 { optional int32 x = 2; } }
message Extended { optional int32 a = 1; extensions 100 to 199; }
message Holder { optional Counted counted = 1; }
""" + "".join(f"message Chain{i} {{ optional Chain{i + 1} next = 1; optional int32 v = 2; }}\n" for i in range(40)) + (
    "message Chain40 { optional int32 v = 2; }\n"
)


@pytest.fixture(scope="module")
def protos(tmp_path_factory):
    root = tmp_path_factory.mktemp("protos")
    for name, text in (("rich3.proto", RICH3), ("rich2.proto", RICH2), ("upb.proto", LEFT_TO_UPB)):
        (root / name).write_text(text)
    out = root / "rich.binpb"
    subprocess.run(
        [sys.executable, "-m", "grpc_tools.protoc", f"-I{root}", "--include_imports", f"--descriptor_set_out={out}",
         "rich3.proto", "rich2.proto", "upb.proto"],
        check=True, timeout=120, cwd=root,
    )
    return out


def stream(protos, message, *, columnar=True):
    loaded = schema.quick(f"3={protos.name}:{message}", base=protos.parent)
    loaded[3].payload.columnar = columnar
    return loaded[3]


def columns(payloads, other_every=3):
    # Another stream's frames among them: the stream's payloads are not one run.
    parts = []
    for i, p in enumerate(payloads):
        parts.append(_creader.encode(3, i, i, p))
        if i % other_every == 0:
            parts.append(_creader.encode(8, i, i, b"\xff"))
    data = b"".join(parts)
    cols, consumed = _creader.deframe_columns(data)
    assert consumed == len(data)
    return cols


def both_ways(protos, message, payloads):
    cols = columns(payloads)
    columnar = stream(protos, message)
    assert columnar.payload.arrow_columns(cols, 3) is not None  # the columnar decoder serves it
    fast = columnar.to_arrow(cols, rx_ns=None)
    slow = stream(protos, message, columnar=False).to_arrow(cols, rx_ns=None)
    return fast, slow


def assert_same(fast, slow):
    assert fast.table.schema == slow.table.schema
    # repr: NaNs (which mutated floats make) compare equal as text.
    assert repr(fast.table.to_pylist()) == repr(slow.table.to_pylist())
    assert fast.bad == slow.bad


def test_a_oneof_message_cleared_drops_its_elements(protos):
    # pl with two elements in its repeated f, then pn: pl and its elements go.
    fast, slow = both_ways(protos, "rich.Rich3", [pl(fixed64s(1, 2)) + PN_5, pl(fixed64s(9))])
    assert_same(fast, slow)
    assert fast.table.select(["pn", "pl"]).to_pylist() == [
        {"pn": 5, "pl": None}, {"pn": None, "pl": {"s": 0, "name": "", "f": [9], "raw": b""}},
    ]


# ------------------------------------------------------------ messages


def scalar(field):
    t = field.type
    if t in (1, 2):
        return st.floats(allow_nan=False, width=64 if t == 1 else 32)
    if t in (3, 16, 18):
        return st.integers(-(2**63), 2**63 - 1)
    if t in (4, 6):
        return st.integers(0, 2**64 - 1)
    if t in (5, 15, 17):
        return st.integers(-(2**31), 2**31 - 1)
    if t in (7, 13):
        return st.integers(0, 2**32 - 1)
    if t == 8:
        return st.booleans()
    if t == 9:
        return st.text(max_size=6)
    if t == 12:
        return st.binary(max_size=6)
    if t == 14:
        return st.sampled_from([v.number for v in field.enum_type.values])
    raise AssertionError(t)


def message_values(descriptor, depth=0):
    """A dict of field values for `descriptor`'s constructor."""
    fields = {}
    for field in descriptor.fields:
        if field.message_type is not None:
            if depth > 2:
                continue
            one = message_values(field.message_type, depth + 1)
            fields[field.name] = st.lists(one, max_size=3) if field.is_repeated else one
        else:
            fields[field.name] = st.lists(scalar(field), max_size=4) if field.is_repeated else scalar(field)
    return st.fixed_dictionaries({}, optional=fields)


@st.composite
def serialized(draw, cls):
    msg = cls(**draw(message_values(cls.DESCRIPTOR)))
    return msg.SerializePartialToString()


@st.composite
def mutated(draw, cls):
    data = bytearray(draw(serialized(cls)))
    for _ in range(draw(st.integers(1, 4))):
        how = draw(st.sampled_from(["flip", "cut", "insert", "repeat", "append"]))
        at = draw(st.integers(0, len(data)))
        if how == "flip" and data:
            data[min(at, len(data) - 1)] ^= 1 << draw(st.integers(0, 7))
        elif how == "cut":
            del data[at:]
        elif how == "insert":
            data[at:at] = draw(st.binary(min_size=1, max_size=4))
        elif how == "repeat":
            data += data[at:]
        else:
            data += draw(serialized(cls))  # a second message merged into the first
    return bytes(data)


def varint(n):
    out = bytearray()
    while True:
        byte, n = n & 0x7F, n >> 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


@st.composite
def wire_tokens(draw):
    """Tags of random numbers and wire types (known numbers in the wrong type,
    unknown ones, groups, junk types 6 and 7) with fitting or unfitting values."""
    out = bytearray()
    for _ in range(draw(st.integers(0, 8))):
        number = draw(st.sampled_from([0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 20, 21, 24, 26, 30, 31, 32, 99, 5000]))
        wire = draw(st.integers(0, 7))
        out += varint(number << 3 | wire)
        if wire == 0:
            out += varint(draw(st.integers(0, 2**64 - 1)))
        elif wire == 1:
            out += draw(st.binary(min_size=8, max_size=8))
        elif wire == 5:
            out += draw(st.binary(min_size=4, max_size=4))
        elif wire == 2:
            body = draw(st.binary(max_size=10))
            out += varint(len(body) + draw(st.sampled_from([0, 0, 0, 1]))) + body
        elif wire == 3:
            out += draw(st.binary(max_size=4)) + varint(number << 3 | 4)
    return bytes(out)


def message_class(protos, name):
    return stream(protos, name).message_class


@pytest.mark.parametrize("message", ["rich.Rich3", "rich2.Rich2", "rich.WithEmpty"])
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture,
                                                                  HealthCheck.too_slow])
@given(data=st.data())
def test_the_columnar_decoder_gives_upbs_table(protos, message, data):
    cls = message_class(protos, message)
    payloads = data.draw(st.lists(st.one_of(serialized(cls), mutated(cls), wire_tokens()), min_size=1, max_size=6))
    fast, slow = both_ways(protos, message, payloads)
    assert_same(fast, slow)


@pytest.mark.parametrize(
    "payload",
    [
        b"\x08" + b"\xff" * 9 + b"\x01",  # a 10-byte varint
        b"\x08" + b"\xff" * 10 + b"\x01",  # 11 bytes: too long
        b"\x80\x80\x80\x80\x10\x00",  # a 5-byte tag past 32 bits
        b"\x80\x80\x80\x80\x00\x00",  # a 5-byte tag of number 0
        b"\x52\xff\xff\xff\xff\x07" + b"\x00" * 8,  # a length of 2^31 - 1
        b"\x52\x05\x08\x01",  # a length past the end
        b"\x0b" * 100 + b"\x0c" * 100,  # unknown groups 100 deep: the most upb takes
        b"\x0b" * 101 + b"\x0c" * 101,  # 101 deep
        b"\x0b\x14",  # a group ended by another number's end tag
        b"\x0c",  # an end tag out of place
        b"\x0e\x00",  # wire type 6
        b"\xaa\x01\x03\x01\x02",  # a packed int32 cut in its last varint
        b"\xca\x01\x05" + bytes(5),  # packed doubles of 5 bytes
        b"\x4a\x02\xc3\x28",  # a string that is not UTF-8 (proto3: does not parse)
        b"\x4a\x03\xed\xa0\x80",  # a surrogate
        b"\x52\x02\x10\x01\x52\x02\x12\x00",  # a submessage twice: merged
        b"\x68\x07\x68\x01",  # an enum number the type lacks, then a known one
        b"\x0d\x00\x00\xc0\x7f",  # a float, in double's field: skipped as unknown
    ],
)
def test_hostile_payloads_get_what_upb_gives(protos, payload):
    fast, slow = both_ways(protos, "rich.Rich3", [payload, b"\x28\x01"])
    assert_same(fast, slow)


def test_a_closed_enum_drops_unlisted_numbers_as_upb_does(protos):
    payloads = [b"\x08\x01\x20\x07", b"\x08\x01\x20\x02\x2a\x03\x01\x07\x02", b"\x08\x01\x28\x05\x28\x02"]
    fast, slow = both_ways(protos, "rich2.Rich2", payloads)
    assert_same(fast, slow)
    assert fast.table.select(["k", "ks"]).to_pylist() == [
        {"k": None, "ks": []}, {"k": "TWO", "ks": ["ONE", "TWO"]}, {"k": None, "ks": ["TWO"]}
    ]


def pl(body):
    """Rich3's oneof member pl (field 32), a Leaf."""
    return b"\x82\x02" + bytes([len(body)]) + body


def fixed64s(*values, packed=True):
    """Leaf.f (field 3): fixed64 values, packed or one tag each."""
    raw = [v.to_bytes(8, "little") for v in values]
    return b"\x1a" + bytes([8 * len(raw)]) + b"".join(raw) if packed else b"".join(b"\x19" + r for r in raw)


PN_5 = b"\xf0\x01\x05"  # the oneof's int32 pn (field 30)


@pytest.mark.parametrize(
    "payload",
    [
        pl(b"\x08\x02" + fixed64s(7)) + PN_5 + pl(b"\x12\x01x"),  # pl, pn, pl again: a fresh pl
        b"\xfa\x01\x01a" + pl(b"\x08\x01") + pl(fixed64s(2, packed=False)),  # ps, then pl twice: merged
        pl(fixed64s(7, 8)) + PN_5 + b"\xff",  # a oneof switched, then a bad byte
    ],
)
def test_a_oneof_keeps_its_last_field_as_upb_does(protos, payload):
    fast, slow = both_ways(protos, "rich.Rich3", [payload, pl(fixed64s(1, 2))])
    assert_same(fast, slow)
    assert not fast.bad or payload.endswith(b"\xff")


def test_a_proto2_string_that_is_not_utf8_is_a_bad_row_both_ways(protos):
    payloads = [b"\x08\x01\x12\x02\xff\xfe", b"\x08\x02\x12\x02ok"]
    fast, slow = both_ways(protos, "rich2.Rich2", payloads)
    assert_same(fast, slow)
    assert fast.bad == {"protobuf string field is not UTF-8": 1}
    assert fast.table.select(["r", "s", "bad_payload"]).to_pylist() == [
        {"r": None, "s": None, "bad_payload": b"\x08\x01\x12\x02\xff\xfe"}, {"r": 2, "s": "ok", "bad_payload": None},
    ]


@pytest.mark.parametrize(
    ("message", "columnar"),
    [("rich.Rich3", True), ("rich2.Rich2", True), ("rich.WithEmpty", True), ("upb.Counted", False),
     ("upb.Either", True), ("upb.Tree", False), ("upb.Grouped", False), ("upb.Extended", False),
     ("upb.Holder", False), ("upb.Chain0", False), ("upb.Chain30", True)],
)
def test_what_stays_with_upb(protos, message, columnar):
    assert (stream(protos, message).payload.wire_plan() is not None) == columnar


def test_the_shipped_messages_decode_by_columns():
    loaded = schema.load()
    assert all(s.payload.wire_plan() is not None for s in loaded.values())


@pytest.mark.parametrize(
    ("stream_id", "plan", "expected"),
    [
        (1.5, (), "stream_id takes an int"),
        (-1, (), "stream_id takes an int"),
        (1, [], "plan takes a tuple of fields"),
        (1, ((1, 10, False, False, False, None, None, -1),), "plan takes"),  # a group
        (1, ((0, 5, False, False, False, None, None, -1),), "plan takes"),  # field number 0
        (1, ((1, 11, False, True, False, None, None, -1),), "plan takes"),  # a message without its plan
        (1, ((1, 5, 1, False, False, None, None, -1),), "plan takes"),  # not a bool
        (1, ((1, 5, False, False, False, (1,), None, -1),), "plan takes"),  # enum numbers for an int32
        (1, ((1, 14, False, False, False, ("a",), None, -1),), "plan takes"),
        (1, ((1, 5, False),), "plan takes"),
        (1, ((1, 5, True, False, False, None, None, 0),), "plan takes"),  # a repeated field in a oneof
        (1, ((1, 5, False, True, False, None, None, -2),), "plan takes"),
        (1, ((1, 5, False, True, False, None, None, 1.0),), "plan takes"),
    ],
)
def test_the_native_decoder_refuses_a_bad_plan_by_name(stream_id, plan, expected):
    cols, _ = _creader.deframe_columns(_creader.encode(1, 0, 0, b"\x08\x01"))
    with pytest.raises(TypeError, match=f"_protobuf_columns\\(\\): {expected}"):
        _creader._protobuf_columns(cols, stream_id, plan)


def test_the_native_decoder_takes_only_frame_columns():
    with pytest.raises(TypeError, match="columns takes a FrameColumns"):
        _creader._protobuf_columns(b"\x08\x01", 1, ())


def test_a_plan_nested_past_its_bound_is_refused():
    plan: tuple = ((1, 5, False, False, False, None, None, -1),)
    for _ in range(80):
        plan = ((1, 11, False, True, False, None, plan, -1),)
    cols, _ = _creader.deframe_columns(_creader.encode(1, 0, 0, b""))
    with pytest.raises(TypeError, match="nested at most 64 deep"):
        _creader._protobuf_columns(cols, 1, plan)


def test_a_large_batch_decodes_as_upb_does(protos):
    cls = message_class(protos, "rich.Rich3")
    payloads = []
    for i in range(3000):
        m = cls(i32=i, s=f"n{i}", rc=[i % 3, 7], colour=i % 4, leaves=[{"name": "x" * (i % 5), "f": [i]}] * (i % 3))
        if i % 7:
            m.maybe = -i
        payloads.append(m.SerializeToString() if i % 11 else b"\xff")
    fast, slow = both_ways(protos, "rich.Rich3", payloads)
    assert_same(fast, slow)
    assert fast.bad == {"protobuf payload did not parse": len(range(0, 3000, 11))}
