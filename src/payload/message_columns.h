// MessageColumns: where the columnar decoder puts a message type's fields,
// one slot per row of the message, and how they become Arrow arrays.
//
// A singular field keeps a slot per row, written in place, so the last value
// on the wire wins and a submessage seen twice merges, as protobuf has it. A
// repeated field keeps a count per row and its elements back to back: every
// row's elements are appended before the next row's start, so the counts are
// the list offsets. A repeated message's elements are rows of its own
// MessageColumns.
#ifndef KELPO_PAYLOAD_MESSAGE_COLUMNS_H_
#define KELPO_PAYLOAD_MESSAGE_COLUMNS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "payload/arrow_node.h"
#include "payload/protobuf_plan.h"

namespace kelpo_schema::payload {

// A string's bytes, in the batch's payload buffer.
struct ByteSpan {
  uint64_t offset = 0;
  uint32_t size = 0;
};

class MessageColumns;

struct FieldColumn {
  explicit FieldColumn(const FieldPlan& plan);

  const FieldPlan* plan;
  size_t width;  // bytes per value for numbers, enums (int32) and bools (1); 0 otherwise
  bool is_string;  // string or bytes
  // Per row of the owner, singular fields:
  std::vector<uint8_t> present;
  std::vector<uint8_t> values;
  // Per row (singular) or per element (repeated) strings:
  std::vector<ByteSpan> spans;
  // Repeated fields: per row of the owner, how many elements; numbers back to back.
  std::vector<int32_t> counts;
  std::vector<uint8_t> elements;
  // A message field's columns: a row per owner row (singular) or per element (repeated).
  std::unique_ptr<MessageColumns> message;
};

class MessageColumns {
 public:
  explicit MessageColumns(const MessagePlan& plan);
  MessageColumns(const MessageColumns&) = delete;
  MessageColumns& operator=(const MessageColumns&) = delete;

  size_t rows() const { return rows_; }
  // Grows (every new slot unset and zero) or shrinks to `rows` rows; the
  // elements of repeated fields are left as they are.
  void Resize(size_t rows);
  size_t AddRow() {
    Resize(rows_ + 1);
    return rows_ - 1;
  }
  // Row `row` as if nothing had been read into it (its repeated fields' elements aside).
  void ClearRow(size_t row);
  // Row `row`, the last row this message's fields have written, as if
  // nothing had been read into it, its repeated fields' elements (the last
  // ones of each) included.
  void ClearLastRow(size_t row);
  // Before `field` (one of this message's) is set in `row`: the other fields
  // of its oneof become unset there.
  void Claim(const FieldColumn& field, size_t row) {
    if (field.plan->oneof >= 0) ClearOneofBut(field, row);
  }

  // The field of this number, or nullptr.
  FieldColumn* Find(uint32_t number) {
    if (number < by_number_.size()) {
      const int32_t at = by_number_[number];
      return at < 0 ? nullptr : &fields_[static_cast<size_t>(at)];
    }
    return FindSlow(number);
  }

  // Every repeated field here and below, the singular and repeated
  // submessages' included, in one fixed order.
  void CollectRepeated(std::vector<FieldColumn*>* out);

  // One array per field, each `rows()` long. With `rows_valid` (one byte per
  // row), the rows where it is 0 are null in every field. The numbers move
  // into the arrays: the columns are spent.
  std::vector<ArrowNode> Emit(const uint8_t* payload, const std::vector<uint8_t>* rows_valid);

 private:
  FieldColumn* FindSlow(uint32_t number);
  void ClearOneofBut(const FieldColumn& field, size_t row);
  static void ClearSingular(FieldColumn& field, size_t row);

  size_t rows_ = 0;
  std::vector<FieldColumn> fields_;
  std::vector<int32_t> by_number_;  // field index by number, for the small numbers
  std::vector<std::vector<size_t>> oneofs_;  // field indexes, by oneof
};

// How many elements a repeated field holds now: what a bad row's undoing rewinds to.
size_t ElementCount(const FieldColumn& field);
void RewindElements(FieldColumn& field, size_t count);

}  // namespace kelpo_schema::payload

#endif  // KELPO_PAYLOAD_MESSAGE_COLUMNS_H_
