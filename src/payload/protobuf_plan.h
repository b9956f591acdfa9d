// ProtobufPlan: what the columnar decoder needs to know of a message type,
// built once per stream from its descriptor. A tree, not a graph: a message
// type used in two places is planned twice, each with its own columns, and a
// type that holds itself is left to the protobuf library.
#ifndef KELPO_PAYLOAD_PROTOBUF_PLAN_H_
#define KELPO_PAYLOAD_PROTOBUF_PLAN_H_

#include <cstdint>
#include <memory>
#include <vector>

namespace kelpo_schema::payload {

// descriptor.proto's FieldDescriptorProto.Type numbers; groups (10) are not planned.
enum class FieldType : uint8_t {
  kDouble = 1,
  kFloat = 2,
  kInt64 = 3,
  kUint64 = 4,
  kInt32 = 5,
  kFixed64 = 6,
  kFixed32 = 7,
  kBool = 8,
  kString = 9,
  kMessage = 11,
  kBytes = 12,
  kUint32 = 13,
  kEnum = 14,
  kSfixed32 = 15,
  kSfixed64 = 16,
  kSint32 = 17,
  kSint64 = 18,
};

// True for the numbers above (so a plan from outside can be checked).
bool IsPlannedFieldType(int type);

struct MessagePlan;

struct FieldPlan {
  uint32_t number = 0;
  FieldType type = FieldType::kInt32;
  bool repeated = false;
  // Singular fields that say whether they were set (proto2, proto3 optional,
  // messages): null where unset. The others read as their zero value.
  bool has_presence = false;
  // A string field whose bytes must be UTF-8 for the payload to parse
  // (proto3); elsewhere a string that is not UTF-8 makes its row bad too,
  // since a string column cannot hold it.
  bool utf8_required = false;
  // A closed (proto2) enum drops a number it does not list, as an unknown field.
  bool closed_enum = false;
  std::vector<int32_t> enum_numbers;  // sorted; the closed enum's numbers
  // The oneof a singular field belongs to (its index in the message), or -1:
  // setting it clears the oneof's other fields, as protobuf has it.
  int32_t oneof = -1;
  std::unique_ptr<MessagePlan> message;  // kMessage
};

struct MessagePlan {
  std::vector<FieldPlan> fields;
};

}  // namespace kelpo_schema::payload

#endif  // KELPO_PAYLOAD_PROTOBUF_PLAN_H_
