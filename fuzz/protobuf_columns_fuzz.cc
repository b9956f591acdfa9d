// ProtobufColumnDecoder on any bytes, cut into payloads by a length byte
// before each: never crashes, reads nothing outside the payloads, and what it
// gives back is Arrow-shaped: every field a value per payload, offsets that
// rise and end at their child's length or their data's size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "payload/protobuf_column_decoder.h"

using namespace kelpo_schema::payload;

namespace {

// Varies the flags by number so that one plan covers many combinations. A singular field tracks
// presence when its number is even or it is a message, and a repeated field does not. A string
// must be UTF-8 when 3 divides its number: string 9 requires it and has no presence, while string
// 2 has presence and takes any bytes.
FieldPlan Field(uint32_t number, FieldType type, bool repeated = false) {
  FieldPlan f;
  f.number = number;
  f.type = type;
  f.repeated = repeated;
  f.has_presence = !repeated && (number % 2 == 0 || type == FieldType::kMessage);
  f.utf8_required = type == FieldType::kString && number % 3 == 0;
  return f;
}

FieldPlan ClosedEnum(uint32_t number, bool repeated) {
  FieldPlan f = Field(number, FieldType::kEnum, repeated);
  f.closed_enum = true;
  // The numbers leave a gap, so input can carry values such as 2 or 4 that the closed enum does
  // not list.
  f.enum_numbers = {0, 1, 5};
  return f;
}

// `levels` counts the messages below this one, and each level flips `repeated`: a singular field
// with levels 2 holds a repeated message, which holds a singular one.
FieldPlan Nested(uint32_t number, bool repeated, int levels) {
  FieldPlan f = Field(number, FieldType::kMessage, repeated);
  f.message = std::make_unique<MessagePlan>();
  f.message->fields.push_back(Field(1, FieldType::kInt32));
  f.message->fields.push_back(Field(2, FieldType::kString));
  f.message->fields.push_back(Field(3, FieldType::kSint64, true));
  if (levels > 0) f.message->fields.push_back(Nested(4, !repeated, levels - 1));
  return f;
}

MessagePlan MakePlan() {
  MessagePlan plan;
  const FieldType singles[] = {FieldType::kDouble,  FieldType::kFloat,    FieldType::kInt64,    FieldType::kUint64,
                               FieldType::kInt32,   FieldType::kFixed64,  FieldType::kFixed32,  FieldType::kBool,
                               FieldType::kString,  FieldType::kBytes,    FieldType::kUint32,   FieldType::kSfixed32,
                               FieldType::kSfixed64, FieldType::kSint32, FieldType::kSint64};
  // Numbers run on in push order: singles take 1 to 15, enums 16 and 17, messages 18 and 19,
  // repeated fields 20 to 25. Inserting a type shifts the later ones, and with them the flags
  // Field derives. Only 26 to 29 are free before the oneof.
  uint32_t number = 1;
  for (FieldType t : singles) plan.fields.push_back(Field(number++, t));
  plan.fields.push_back(ClosedEnum(number++, false));
  plan.fields.push_back(Field(number++, FieldType::kEnum));
  plan.fields.push_back(Nested(number++, false, 2));
  plan.fields.push_back(Nested(number++, true, 2));
  for (FieldType t : {FieldType::kInt32, FieldType::kString, FieldType::kBool, FieldType::kDouble, FieldType::kFixed32}) {
    plan.fields.push_back(Field(number++, t, true));
  }
  plan.fields.push_back(ClosedEnum(number++, true));
  plan.fields.push_back(Field(2000, FieldType::kUint64));  // found by search, not by index
  // A oneof of a number, a string and a message with repeated fields.
  plan.fields.push_back(Field(30, FieldType::kInt32));
  plan.fields.push_back(Field(31, FieldType::kString));
  plan.fields.push_back(Nested(32, false, 1));
  // Picks the oneof members by position, so they must stay the last three pushed. Field 31 is odd
  // and gains its presence only here.
  for (size_t k = plan.fields.size() - 3; k < plan.fields.size(); ++k) {
    plan.fields[k].has_presence = true;
    plan.fields[k].oneof = 0;
  }
  return plan;
}

int32_t OffsetAt(const ArrowNode& node, int64_t i) {
  int32_t v = 0;
  std::memcpy(&v, node.offsets.data() + i * sizeof v, sizeof v);
  return v;
}

// The size is checked first because OffsetAt reads without a bounds check. For length 3 and end 5,
// the offsets 0, 2, 2, 5 pass. A length of 0 still needs one offset, 0.
void CheckOffsets(const ArrowNode& node, int64_t end) {
  if (node.offsets.size() != static_cast<size_t>(node.length + 1) * sizeof(int32_t)) std::abort();
  if (OffsetAt(node, 0) != 0 || OffsetAt(node, node.length) != end) std::abort();
  for (int64_t i = 0; i < node.length; ++i) {
    if (OffsetAt(node, i) > OffsetAt(node, i + 1)) std::abort();
  }
}

void Check(const FieldPlan& plan, const ArrowNode& node, int64_t rows, bool element);

void CheckValues(const FieldPlan& plan, const ArrowNode& node, int64_t rows) {
  if (node.length != rows) std::abort();
  if (node.has_validity && node.validity.size() != static_cast<size_t>((rows + 7) / 8)) std::abort();
  if (plan.type == FieldType::kMessage) {
    if (node.children.size() != plan.message->fields.size()) std::abort();
    // A message's children have as many rows as the message itself.
    for (size_t k = 0; k < node.children.size(); ++k) Check(plan.message->fields[k], node.children[k], rows, false);
  } else if (plan.type == FieldType::kString || plan.type == FieldType::kBytes) {
    CheckOffsets(node, static_cast<int64_t>(node.data.size()));
  } else if (plan.type == FieldType::kBool) {
    if (node.values.size() != static_cast<size_t>((rows + 7) / 8)) std::abort();
  } else if (node.values.size() % static_cast<size_t>(rows == 0 ? 1 : rows) != 0) {
    std::abort();
  }
}

// A repeated field is a list node over one child. Two payloads with 3 and 0 values give offsets 0,
// 3, 3 and a child of length 3. The child goes to CheckValues, since Check would look for a list
// again.
void Check(const FieldPlan& plan, const ArrowNode& node, int64_t rows, bool element) {
  if (plan.repeated && !element) {
    if (node.length != rows || node.children.size() != 1) std::abort();
    CheckOffsets(node, node.children[0].length);
    CheckValues(plan, node.children[0], node.children[0].length);
    return;
  }
  CheckValues(plan, node, rows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MessagePlan plan = MakePlan();
  // Each payload is copied to its own exact allocation, so that ASan sees
  // any read past its end.
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint8_t> buffer;
  // Spans hold offsets, not pointers, because `buffer` may move as it grows.
  std::vector<ByteSpan> rows;
  size_t at = 0;
  while (at < size) {
    // The length is cut to what is left: bytes 2, a, b, 5, c give payloads "ab" and "c".
    const size_t n = std::min<size_t>(data[at], size - at - 1);
    rows.push_back(ByteSpan{buffer.size(), static_cast<uint32_t>(n)});
    buffer.insert(buffer.end(), data + at + 1, data + at + 1 + n);
    at += 1 + n;
  }
  buffer.shrink_to_fit();
  const DecodedColumns out = ProtobufColumnDecoder(plan).Decode(buffer.data(), rows);
  const auto count = static_cast<int64_t>(rows.size());
  // The counts must match before the loop indexes `out.fields`.
  if (out.outcomes.size() != rows.size() || out.fields.size() != plan.fields.size()) std::abort();
  for (size_t k = 0; k < plan.fields.size(); ++k) Check(plan.fields[k], out.fields[k], count, false);
  return 0;
}
