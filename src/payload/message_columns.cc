/*
 * Holds a batch's decoded fields as byte vectors and turns them into Arrow nodes at the end. The
 * constructor mirrors the plan as a tree, with nested MessageColumns for message fields; the
 * decoder then sizes the rows, finds fields by number, writes their slots, and undoes what a oneof
 * or a bad row discards. Emit walks the same tree and spends it. Throughout, a repeated field's
 * counts must add up to the elements it holds, since the list offsets are summed from the counts.
 */
#include "payload/message_columns.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace kelpo_schema::payload {
namespace {

// Field numbers below this are found by indexing; the rest by search.
constexpr uint32_t kIndexedNumbers = 1024;

size_t ValueWidth(FieldType type) {
  switch (type) {
    case FieldType::kBool:
      return 1;
    case FieldType::kFloat:
    case FieldType::kInt32:
    case FieldType::kUint32:
    case FieldType::kFixed32:
    case FieldType::kSfixed32:
    case FieldType::kSint32:
    case FieldType::kEnum:
      return 4;
    case FieldType::kDouble:
    case FieldType::kInt64:
    case FieldType::kUint64:
    case FieldType::kFixed64:
    case FieldType::kSfixed64:
    case FieldType::kSint64:
      return 8;
    default:
      return 0;
  }
}

// One byte per slot in, one bit out, least significant first: 10 slots take (10 + 7) / 8 = 2
// bytes, and slot 9 lands in byte 1, bit 1.
std::vector<uint8_t> PackBits(const uint8_t* bytes, size_t count) {
  std::vector<uint8_t> bits((count + 7) / 8, 0);
  for (size_t i = 0; i < count; ++i) {
    bits[i >> 3] |= static_cast<uint8_t>((bytes[i] != 0) << (i & 7));
  }
  return bits;
}

// The validity of `rows` slots: set where `present` (if given) and
// `rows_valid` (if given) both are. None at all when every slot is set.
void SetValidity(ArrowNode* node, size_t rows, const std::vector<uint8_t>* present,
                 const std::vector<uint8_t>* rows_valid) {
  if (present == nullptr && rows_valid == nullptr) return;
  std::vector<uint8_t> bytes(rows, 1);
  bool any_unset = false;
  for (size_t i = 0; i < rows; ++i) {
    const bool set = (present == nullptr || (*present)[i] != 0) && (rows_valid == nullptr || (*rows_valid)[i] != 0);
    bytes[i] = set;
    any_unset |= !set;
  }
  if (!any_unset) return;
  node->has_validity = true;
  node->validity = PackBits(bytes.data(), rows);
}

void PutOffset(std::vector<uint8_t>* offsets, size_t at, uint64_t value) {
  // 2147483647 still fits; one more throws rather than wrapping to a negative offset.
  if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    throw std::overflow_error("a batch's column is larger than 32-bit offsets reach");
  }
  const auto v = static_cast<int32_t>(value);
  std::memcpy(offsets->data() + at * sizeof(int32_t), &v, sizeof v);
}

// Spans of sizes 3, 0 and 2 give offsets 0, 3, 3, 5. The offsets come first, so an oversized
// column throws before its bytes are allocated.
void EmitStrings(ArrowNode* node, const std::vector<ByteSpan>& spans, const uint8_t* payload) {
  node->length = static_cast<int64_t>(spans.size());
  node->offsets.resize((spans.size() + 1) * sizeof(int32_t));
  uint64_t total = 0;
  PutOffset(&node->offsets, 0, 0);
  for (size_t i = 0; i < spans.size(); ++i) {
    total += spans[i].size;
    PutOffset(&node->offsets, i + 1, total);
  }
  node->data.resize(total);
  uint8_t* out = node->data.data();
  for (const ByteSpan& s : spans) {
    // memcpy may not be given a null pointer even for 0 bytes, and `out` can be null when every
    // span is empty.
    if (s.size != 0) std::memcpy(out, payload + s.offset, s.size);
    out += s.size;
  }
}

// `width` must not be 0, as it divides the byte count. Bools are repacked from bytes to bits;
// other numbers move without a copy. `values` is left empty either way.
void EmitNumbers(ArrowNode* node, std::vector<uint8_t>* values, size_t width, bool is_bool) {
  const size_t count = values->size() / width;
  node->length = static_cast<int64_t>(count);
  node->values = is_bool ? PackBits(values->data(), count) : std::move(*values);
  *values = std::vector<uint8_t>();
}

}  // namespace

FieldColumn::FieldColumn(const FieldPlan& field_plan)
    : plan(&field_plan),
      width(ValueWidth(field_plan.type)),
      is_string(field_plan.type == FieldType::kString || field_plan.type == FieldType::kBytes) {
  // Construction recurses through the plan here, and ends because the plan is a tree.
  if (field_plan.type == FieldType::kMessage) message = std::make_unique<MessageColumns>(*field_plan.message);
}

MessageColumns::MessageColumns(const MessagePlan& plan) {
  fields_.reserve(plan.fields.size());
  uint32_t highest = 0;
  for (const FieldPlan& f : plan.fields) {
    fields_.emplace_back(f);
    if (f.number < kIndexedNumbers) highest = std::max(highest, f.number);
  }
  // Fields 1, 3 and 2000 give a table of 4 slots, with -1 at 0 and 2; 2000 is left to FindSlow.
  by_number_.assign(highest + 1, -1);
  for (size_t i = 0; i < fields_.size(); ++i) {
    const uint32_t number = fields_[i].plan->number;
    if (number < kIndexedNumbers) by_number_[number] = static_cast<int32_t>(i);
    const int32_t oneof = fields_[i].plan->oneof;
    if (oneof < 0) continue;
    if (static_cast<size_t>(oneof) >= oneofs_.size()) oneofs_.resize(static_cast<size_t>(oneof) + 1);
    oneofs_[static_cast<size_t>(oneof)].push_back(i);
  }
}

// `field` is told apart by its address, so it must be the element of fields_ itself.
void MessageColumns::ClearOneofBut(const FieldColumn& field, size_t row) {
  for (size_t i : oneofs_[static_cast<size_t>(field.plan->oneof)]) {
    FieldColumn& other = fields_[i];
    if (&other != &field && other.present[row] != 0) ClearSingular(other, row);
  }
}

// Zeroing matters as well as unsetting: a field without presence shows its slot as the value, and
// a submessage set again later must start from nothing.
void MessageColumns::ClearSingular(FieldColumn& f, size_t row) {
  f.present[row] = 0;
  if (f.width != 0) std::memset(f.values.data() + row * f.width, 0, f.width);
  if (f.is_string) f.spans[row] = ByteSpan{};
  if (f.message) f.message->ClearLastRow(row);
}

void MessageColumns::ClearLastRow(size_t row) {
  for (FieldColumn& f : fields_) {
    if (!f.plan->repeated) {
      ClearSingular(f, row);
      continue;
    }
    const auto count = static_cast<size_t>(f.counts[row]);
    f.counts[row] = 0;
    if (f.message) {
      // Each element's own elements are the last of theirs: the last element first.
      const size_t rows = f.message->rows();
      for (size_t k = 1; k <= count; ++k) f.message->ClearLastRow(rows - k);
      // Shrinking waits until the elements are cleared, as clearing reads their counts: with 5
      // rows and a count of 2, rows 4 and 3 are cleared and 3 rows stay.
      f.message->Resize(rows - count);
    } else if (f.is_string) {
      f.spans.resize(f.spans.size() - count);
    } else {
      f.elements.resize(f.elements.size() - count * f.width);
    }
  }
}

// Also reached by unknown small numbers past the table's end, so nullptr is an ordinary result.
FieldColumn* MessageColumns::FindSlow(uint32_t number) {
  for (FieldColumn& f : fields_) {
    if (f.plan->number == number) return &f;
  }
  return nullptr;
}

void MessageColumns::Resize(size_t rows) {
  for (FieldColumn& f : fields_) {
    if (f.plan->repeated) {
      f.counts.resize(rows, 0);
      continue;
    }
    f.present.resize(rows, 0);
    if (f.width != 0) f.values.resize(rows * f.width, 0);
    if (f.is_string) f.spans.resize(rows);
    // A singular submessage follows its owner's row count; a repeated one does not, as its rows
    // are elements.
    if (f.message) f.message->Resize(rows);
  }
  rows_ = rows;
}

void MessageColumns::ClearRow(size_t row) {
  for (FieldColumn& f : fields_) {
    if (f.plan->repeated) {
      f.counts[row] = 0;
      continue;
    }
    f.present[row] = 0;
    if (f.width != 0) std::memset(f.values.data() + row * f.width, 0, f.width);
    if (f.is_string) f.spans[row] = ByteSpan{};
    if (f.message) f.message->ClearRow(row);
  }
}

void MessageColumns::CollectRepeated(std::vector<FieldColumn*>* out) {
  for (FieldColumn& f : fields_) {
    if (f.plan->repeated) out->push_back(&f);
    if (f.message) f.message->CollectRepeated(out);
  }
}

std::vector<ArrowNode> MessageColumns::Emit(const uint8_t* payload, const std::vector<uint8_t>* rows_valid) {
  std::vector<ArrowNode> out(fields_.size());
  for (size_t k = 0; k < fields_.size(); ++k) {
    FieldColumn& f = fields_[k];
    ArrowNode& node = out[k];
    const bool is_bool = f.plan->type == FieldType::kBool;
    if (f.plan->repeated) {
      node.length = static_cast<int64_t>(rows_);
      SetValidity(&node, rows_, nullptr, rows_valid);
      node.offsets.resize((rows_ + 1) * sizeof(int32_t));
      uint64_t total = 0;
      PutOffset(&node.offsets, 0, 0);
      for (size_t i = 0; i < rows_; ++i) {
        total += static_cast<uint64_t>(f.counts[i]);
        PutOffset(&node.offsets, i + 1, total);
      }
      ArrowNode& element = node.children.emplace_back();
      if (f.message) {
        element.length = static_cast<int64_t>(f.message->rows());
        element.children = f.message->Emit(payload, nullptr);
      } else if (f.is_string) {
        EmitStrings(&element, f.spans, payload);
      } else {
        EmitNumbers(&element, &f.elements, f.width, is_bool);
      }
      continue;
    }
    // Without presence, only the rows marked in `rows_valid` become null; an unset slot reads as
    // zero or the empty string.
    SetValidity(&node, rows_, f.plan->has_presence ? &f.present : nullptr, rows_valid);
    if (f.message) {
      node.length = static_cast<int64_t>(rows_);
      // The struct's own validity masks its children, so they are emitted without `rows_valid`.
      node.children = f.message->Emit(payload, nullptr);
    } else if (f.is_string) {
      EmitStrings(&node, f.spans, payload);
    } else {
      EmitNumbers(&node, &f.values, f.width, is_bool);
    }
  }
  return out;
}

// For numbers this is in bytes: three int32 values give 12. RewindElements takes the same unit, so
// a mark fits only the field it came from.
size_t ElementCount(const FieldColumn& field) {
  if (field.message) return field.message->rows();
  if (field.is_string) return field.spans.size();
  return field.elements.size();
}

// Rewinding a message field leaves its nested repeated fields' elements alone; each of those needs
// its own rewind.
void RewindElements(FieldColumn& field, size_t count) {
  if (field.message) {
    field.message->Resize(count);
  } else if (field.is_string) {
    field.spans.resize(count);
  } else {
    field.elements.resize(count);
  }
}

}  // namespace kelpo_schema::payload
