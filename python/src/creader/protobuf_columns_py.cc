/*
 * Turns one stream's payloads in a FrameColumns batch into Arrow-style buffers, following a field
 * plan given as nested Python tuples. The plan is checked and copied into native structures first,
 * because it can only be read with the interpreter lock held. The lock is then released while the
 * stream's rows are picked out and decoded, and taken back to copy the result into Python bytes
 * and tuples. A malformed plan raises TypeError before any payload is looked at.
 */
#include "protobuf_columns_py.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arguments.h"
#include "payload/protobuf_column_decoder.h"
#include "payload/protobuf_plan.h"
#include "transport/frame_columns.h"

namespace py = pybind11;

namespace creader {

// The kinds of argument this binding takes besides arguments.h's own.
struct SomeFrameColumns {
  static constexpr auto kShown = pybind11::detail::const_name("_creader.FrameColumns");
};
// An empty tag: it only gives pybind11 the type text for signatures, while the real check of the
// tuple's shape is PlanReader's.
struct AProtobufPlan {
  static constexpr auto kShown = pybind11::detail::const_name("tuple[object, ...]");
};

namespace {

using kelpo_schema::payload::ArrowNode;
using kelpo_schema::payload::ByteSpan;
using kelpo_schema::payload::DecodedColumns;
using kelpo_schema::payload::FieldPlan;
using kelpo_schema::payload::FieldType;
using kelpo_schema::payload::IsPlannedFieldType;
using kelpo_schema::payload::MessagePlan;
using kelpo_schema::payload::ProtobufColumnDecoder;
using kelpo_schema::transport::FrameColumns;

constexpr const char* kCall = "_protobuf_columns";
constexpr const char* kPlanTakes =
    "a tuple of fields, each (number, type, repeated, has_presence, utf8_required, closed enum numbers "
    "or None, a plan or None, oneof index or -1), nested at most 64 deep";
// More oneofs than a message could declare fields.
constexpr int32_t kMaxOneof = 1 << 16;
// Deeper than any plan creader.schema builds; a bound on this conversion's recursion.
constexpr int kMaxPlanDepth = 64;

// Message and Field call each other down the nested plan. Whichever part is wrong, the error shows
// the whole plan, not the fragment. The handle is borrowed, so the caller must keep the plan alive
// meanwhile.
class PlanReader {
 public:
  explicit PlanReader(py::handle whole) : whole_(whole) {}

  // The outermost plan has depth 0, so a plan nested 64 levels below it is accepted and one at 65
  // is refused before its fields are read.
  MessagePlan Message(py::handle plan, int depth) const {
    if (depth > kMaxPlanDepth || !py::isinstance<py::tuple>(plan)) Refuse();
    MessagePlan out;
    for (py::handle field : py::reinterpret_borrow<py::tuple>(plan)) out.fields.push_back(Field(field, depth));
    return out;
  }

 private:
  FieldPlan Field(py::handle field, int depth) const {
    if (!py::isinstance<py::tuple>(field) || py::len(field) != 8) Refuse();
    const auto items = py::reinterpret_borrow<py::tuple>(field);
    FieldPlan out;
    uint32_t number = 0;
    int type = 0;
    // Field numbers run from 1 to 2^29 - 1. The type must pass IsPlannedFieldType before it is
    // cast to the enum below.
    if (CheckInteger(items[0], &number) != IntegerCheck::kTaken || number == 0 || number >= (1u << 29) ||
        CheckInteger(items[1], &type) != IntegerCheck::kTaken || !IsPlannedFieldType(type)) {
      Refuse();
    }
    out.number = number;
    out.type = static_cast<FieldType>(type);
    out.repeated = Flag(items[2]);
    out.has_presence = Flag(items[3]);
    out.utf8_required = Flag(items[4]);
    // None leaves the enum open, whereas an empty tuple still makes it closed, with no listed
    // numbers. Only an enum field may carry a tuple here.
    if (!items[5].is_none()) {
      if (out.type != FieldType::kEnum || !py::isinstance<py::tuple>(items[5])) Refuse();
      out.closed_enum = true;
      for (py::handle n : py::reinterpret_borrow<py::tuple>(items[5])) {
        int32_t value = 0;
        if (CheckInteger(n, &value) != IntegerCheck::kTaken) Refuse();
        out.enum_numbers.push_back(value);
      }
      std::sort(out.enum_numbers.begin(), out.enum_numbers.end());
    }
    // Refuses both mismatches: a message field without a nested plan (true == true) and any other
    // field with one (false == false).
    if ((out.type == FieldType::kMessage) == items[6].is_none()) Refuse();
    if (out.type == FieldType::kMessage) out.message = std::make_unique<MessagePlan>(Message(items[6], depth + 1));
    // -1 means no oneof; a repeated field cannot belong to one.
    if (CheckInteger(items[7], &out.oneof) != IntegerCheck::kTaken || out.oneof < -1 || out.oneof >= kMaxOneof ||
        (out.oneof >= 0 && out.repeated)) {
      Refuse();
    }
    return out;
  }

  // Takes only True or False; an integer 0 or 1 is refused, not converted.
  bool Flag(py::handle value) const {
    if (!py::isinstance<py::bool_>(value)) Refuse();
    return value.ptr() == Py_True;
  }

  [[noreturn]] void Refuse() const {
    if (PyErr_Occurred()) PyErr_Clear();  // an __index__ that raised: the refusal says enough
    Call(kCall).Refuse(PyExc_TypeError, "plan", kPlanTakes, whole_);
  }

  py::handle whole_;
};

py::object Buffer(const std::vector<uint8_t>& bytes) {
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// (length, validity, values, offsets, data, children): what Array.from_buffers takes.
py::tuple ToPython(const ArrowNode& node) {
  py::list children;
  for (const ArrowNode& child : node.children) children.append(ToPython(child));
  return py::make_tuple(node.length, node.has_validity ? Buffer(node.validity) : py::none(), Buffer(node.values),
                        Buffer(node.offsets), Buffer(node.data), std::move(children));
}

py::tuple ProtobufColumns(Arg<SomeFrameColumns> columns, Arg<AnInt> stream_id, Arg<AProtobufPlan> plan) {
  const Call call(kCall);
  if (!py::isinstance<FrameColumns>(columns.object)) {
    call.Refuse(PyExc_TypeError, "columns", "a FrameColumns", columns.object);
  }
  // Shared ownership keeps the batch alive while the lock is released below.
  const auto batch = columns.object.cast<std::shared_ptr<FrameColumns>>();
  const auto wanted = call.Int<uint32_t>(stream_id, "stream_id");
  const MessagePlan message = PlanReader(plan.object).Message(plan.object, 0);
  DecodedColumns decoded;
  {
    // No Python object may be touched in this scope. If decoding throws, leaving the scope takes
    // the lock back before pybind11 translates the exception.
    py::gil_scoped_release unlocked;
    std::vector<ByteSpan> rows;
    for (size_t i = 0; i < batch->size(); ++i) {
      if (batch->stream_id[i] != wanted) continue;
      // Row i ends where row i + 1 begins, so offsets holds one entry more than there are rows:
      // with offsets 0, 5, 12, row 1 starts at 5 and is 7 bytes long. Rows keep the batch's order.
      rows.push_back(ByteSpan{batch->offsets[i], static_cast<uint32_t>(batch->offsets[i + 1] - batch->offsets[i])});
    }
    decoded = ProtobufColumnDecoder(message).Decode(batch->payload.data(), rows);
  }
  py::list fields;
  for (const ArrowNode& node : decoded.fields) fields.append(ToPython(node));
  const auto* outcomes = reinterpret_cast<const char*>(decoded.outcomes.data());
  return py::make_tuple(py::bytes(outcomes, decoded.outcomes.size()), std::move(fields));
}

}  // namespace

void RegisterProtobufColumns(py::module_& m) {
  m.def("_protobuf_columns", &ProtobufColumns, py::arg("columns"), py::arg("stream_id"), py::arg("plan"),
        "One protobuf stream's payloads of `columns` as Arrow buffers, by `plan` (creader.schema "
        "builds it from the message's descriptor): (outcomes, fields). outcomes holds a byte per "
        "frame of the stream: 0 decoded, 1 did not parse, 2 a string field not UTF-8. fields holds, "
        "per field of the plan, (length, validity, values, offsets, data, children) as "
        "pyarrow.Array.from_buffers takes them. OverflowError when a column outgrows 32-bit offsets.");
}

}  // namespace creader
