"""Payloads with meaning: which stream carries which message, and decoding it.

A schema map is one small TOML file. Paths in it are relative to the file.

    # Where protobuf messages come from: FileDescriptorSets as
    # `protoc --include_imports --descriptor_set_out` writes them, and/or .proto
    # files compiled when the map is loaded (grpcio-tools' protoc). Each key
    # takes a path or a list of paths.
    descriptor_set = "telemetry.binpb"
    proto = ["extra.proto"]
    proto_path = ["."]          # import directories (default: each .proto's own)

    [streams.1]                 # the stream id: 0 to 4294967295
    name = "imu"                # optional; "stream/<id>" when absent
    protobuf = "kelpo_schema.v1.telemetry.Imu"

    [streams.5]                 # a C struct: a `struct` format and a name per item
    name = "motor"
    struct = "<IhhB3x"
    fields = ["t_ms", "current_ma", "rpm", "flags"]

    [streams.9]                 # anything else: a function bytes -> mapping,
    python = "decoders.py:gps"  # from a file beside the map or an importable module

Every stream names exactly one of `protobuf`, `struct` (with `fields`) or
`python`. One stream without a file: `quick("1=telemetry.proto:pkg.Imu")`,
`quick("1=telemetry.binpb:pkg.Imu")`, `quick("5=struct:<IhhB3x:t_ms,current_ma,rpm,flags")`
or `quick("9=python:decoders:gps")`; `from_argument` takes either form.

    schemas = load("telemetry.toml")   # load(): the example in data/schemas/
    schemas.decode(frame)              # a protobuf message, or a dict
    schemas.decode(payload, 5)         # the same for bytes of stream 5
    schemas.to_mapping(frame)          # a plain dict for every kind
    decoded = schemas.to_arrow(batch.columns, stream_id=1, rx_ns=batch.rx_ns)
    decoded.table                      # stream_id, seq, ts_ns, [rx_ns], the fields, bad, bad_payload
    decoded.bad                        # Counter: reason -> frames that did not decode
    schemas.decode_columns(columns)    # {stream_id: Decoded} for every mapped stream present
    schemas[5].to_numpy(columns)       # a struct stream as a NumPy structured array
    flatten(decoded.table)             # nested columns as dotted names (text=True: lists as JSON)
    schemas[1].mcap_schema()           # McapSchema: name, "protobuf"/"jsonschema", data, message encoding
    schemas[5].mcap_message(payload)   # the bytes an MCAP message carries
    schemas.absent(streams_seen)       # stream ids the map names that the capture lacks

In a table, ts_ns and rx_ns are timestamp[ns, UTC]; nested messages are struct
columns (null where unset), repeated fields lists, maps Arrow maps, enums
their names (an unknown number as its digits), fields with presence null
where unset; a message nested in itself stays serialized (binary). Protobuf
batches decode straight into Arrow buffers in _creader, by a plan of the
message's fields, with no object per message; a message with maps, groups,
extensions or a type nested in itself goes through upb (one parse of
the batch, then a column per field), with the same table. A proto2 string
that is not UTF-8 makes its row bad ("protobuf string field is not UTF-8"):
no string column holds it. Struct layouts are cut by NumPy with no Python per
frame. A Python decoder's columns are
inferred by pyarrow from what it returns; it runs in this process, once per
payload. Its result is checked once into plain data: one that holds itself,
nests past MAX_DECODER_NESTING or holds over MAX_DECODER_VALUES values is a
bad payload, as is anything the decoder raises (SystemExit too; not
KeyboardInterrupt). What it prints, at import or decoding, goes to stderr:
stdout is the tool's output. A struct layout of no bytes, or larger than
MAX_PAYLOAD, is refused when the map loads.

A mistake in what was asked for (the map, a descriptor set, a .proto, a name)
is a SchemaError of one line naming the file. A payload that does not decode
never raises out of a batch: its row keeps the bytes in `bad_payload` and the
reason in `bad`, and `Decoded.bad` counts it. A single `decode` raises
PayloadError with the reason.

A payload field named like a common column (stream_id, seq, ts_ns, rx_ns,
bad, bad_payload) is written with a trailing underscore (`seq_`).
"""

from creader.schema.argument_checks import MAX_STREAM_ID
from creader.schema.arrow import COMMON_COLUMNS, Decoded, flatten
from creader.schema.errors import PayloadError, SchemaError
from creader.schema.maps import EXAMPLE_MAP, SchemaMap, from_argument, load, quick
from creader.schema.mcap import McapSchema
from creader.schema.payload import Kind
from creader.schema.python_decoders import MAX_DECODER_NESTING, MAX_DECODER_VALUES
from creader.schema.streams import Stream
from creader.schema.structs import MAX_PAYLOAD, StructRows

# In the order the names were defined in when this was one module: the API
# reference lists them in this order (members_order: __all__).
__all__ = [  # noqa: RUF022
    "Kind",
    "COMMON_COLUMNS",
    "MAX_STREAM_ID",
    "EXAMPLE_MAP",
    "MAX_PAYLOAD",
    "MAX_DECODER_NESTING",
    "MAX_DECODER_VALUES",
    "SchemaError",
    "PayloadError",
    "McapSchema",
    "Decoded",
    "StructRows",
    "Stream",
    "flatten",
    "SchemaMap",
    "load",
    "quick",
    "from_argument",
]
