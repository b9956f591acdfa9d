/*
 * Decodes small hand-encoded batches against one plan and checks the Arrow buffers that come out.
 * Batch lays payloads end to end and records their spans; Offsets and Ints read the buffers back
 * as int32. The cases cover what must be undone, in a bad row and in a replaced oneof member, and
 * how deep unknown groups may nest.
 */
#include "payload/protobuf_column_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kelpo_schema::payload {
namespace {

FieldPlan Field(uint32_t number, FieldType type, bool repeated = false) {
  FieldPlan f;
  f.number = number;
  f.type = type;
  f.repeated = repeated;
  // Every singular field here has presence, so an unset slot shows in the validity.
  f.has_presence = !repeated;
  return f;
}

// message Leaf { int32 v = 1; repeated int32 r = 2; }
// message Top { repeated Leaf leaves = 1; oneof { int32 n = 2; Leaf leaf = 3; } }
MessagePlan TopPlan() {
  MessagePlan leaf;
  leaf.fields.push_back(Field(1, FieldType::kInt32));
  leaf.fields.push_back(Field(2, FieldType::kInt32, true));
  MessagePlan top;
  FieldPlan leaves = Field(1, FieldType::kMessage, true);
  leaves.message = std::make_unique<MessagePlan>();
  // FieldPlan owns its message through a unique_ptr and cannot be copied, so Leaf's fields are
  // built afresh for each use.
  for (const FieldPlan& f : leaf.fields) leaves.message->fields.push_back(Field(f.number, f.type, f.repeated));
  top.fields.push_back(std::move(leaves));
  FieldPlan n = Field(2, FieldType::kInt32);
  n.oneof = 0;
  top.fields.push_back(std::move(n));
  FieldPlan one = Field(3, FieldType::kMessage);
  one.oneof = 0;
  one.message = std::make_unique<MessagePlan>();
  for (const FieldPlan& f : leaf.fields) one.message->fields.push_back(Field(f.number, f.type, f.repeated));
  top.fields.push_back(std::move(one));
  return top;
}

struct Batch {
  std::string bytes;
  std::vector<ByteSpan> rows;
  void Add(const std::string& payload) {
    // The offset is the size before this payload is appended, so the span must be recorded first.
    rows.push_back(ByteSpan{bytes.size(), static_cast<uint32_t>(payload.size())});
    bytes += payload;
  }
  DecodedColumns Decode(const MessagePlan& plan) const {
    return ProtobufColumnDecoder(plan).Decode(reinterpret_cast<const uint8_t*>(bytes.data()), rows);
  }
};

std::vector<int32_t> Offsets(const ArrowNode& node) {
  std::vector<int32_t> out(static_cast<size_t>(node.length + 1));
  std::memcpy(out.data(), node.offsets.data(), node.offsets.size());
  return out;
}

std::vector<int32_t> Ints(const ArrowNode& node) {
  std::vector<int32_t> out(node.values.size() / 4);
  std::memcpy(out.data(), node.values.data(), node.values.size());
  return out;
}

TEST(ProtobufColumnDecoder, ABadRowLeavesNoElementsBehind) {
  const MessagePlan plan = TopPlan();
  Batch batch;
  // 0x0a is (1 << 3) | 2, field 1 length-delimited, here with 4 bytes: 08 07 sets v and 10 01 adds
  // 1 to r.
  batch.Add(std::string("\x0a\x04\x08\x07\x10\x01", 6));  // leaves: [{v 7, r [1]}]
  // Two leaves with elements, then a truncated varint: the row is bad.
  batch.Add(std::string("\x0a\x04\x08\x08\x10\x02\x0a\x02\x10\x03\x10", 11));
  batch.Add(std::string("\x0a\x02\x10\x04", 4));  // leaves: [{r [4]}]
  const DecodedColumns out = batch.Decode(plan);
  ASSERT_EQ(out.outcomes, (std::vector<RowOutcome>{RowOutcome::kDecoded, RowOutcome::kMalformed,
                                                    RowOutcome::kDecoded}));
  const ArrowNode& leaves = out.fields[0];
  // Counts 1, 0 and 1 sum to these offsets; with the bad row's two leaves kept they would be 0, 1,
  // 3, 4.
  EXPECT_EQ(Offsets(leaves), (std::vector<int32_t>{0, 1, 1, 2}));
  ASSERT_TRUE(leaves.has_validity);
  EXPECT_EQ(leaves.validity[0], 0b101);
  const ArrowNode& element = leaves.children[0];
  EXPECT_EQ(element.length, 2);
  // The last row's leaf sets no v, so its slot stays 0.
  EXPECT_EQ(Ints(element.children[0]), (std::vector<int32_t>{7, 0}));
  EXPECT_EQ(Offsets(element.children[1]), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(Ints(element.children[1].children[0]), (std::vector<int32_t>{1, 4}));
}

TEST(ProtobufColumnDecoder, SettingAOneofMemberClearsTheOthersWithTheirElements) {
  const MessagePlan plan = TopPlan();
  Batch batch;
  batch.Add(std::string("\x1a\x04\x10\x05\x10\x06\x10\x09", 8));  // leaf {r [5, 6]}, then n 9
  batch.Add(std::string("\x10\x09\x1a\x02\x10\x07", 6));  // n 9, then leaf {r [7]}
  const DecodedColumns out = batch.Decode(plan);
  const ArrowNode& n = out.fields[1];
  const ArrowNode& leaf = out.fields[2];
  EXPECT_EQ(Ints(n), (std::vector<int32_t>{9, 0}));
  // Each row keeps only the member set last: n in row 0, leaf in row 1.
  EXPECT_EQ(n.validity[0], 0b01);
  EXPECT_EQ(leaf.validity[0], 0b10);
  // Were 5 and 6 left behind, the second row's list, from 0 to 1, would read 5 instead of 7.
  EXPECT_EQ(Offsets(leaf.children[1]), (std::vector<int32_t>{0, 0, 1}));
  EXPECT_EQ(Ints(leaf.children[1].children[0]), (std::vector<int32_t>{7}));
}

TEST(ProtobufColumnDecoder, UnknownGroupsNestAsDeepAsUpbAllows) {
  const MessagePlan plan = TopPlan();
  Batch batch;
  // 0x23 is (4 << 3) | 3, a start tag, and 0x24 the matching end tag. The plan has no field 4, so
  // the groups are skipped as unknown.
  batch.Add(std::string(100, '\x23') + std::string(100, '\x24'));  // field 4 groups, 100 deep
  batch.Add(std::string(101, '\x23') + std::string(101, '\x24'));
  // An end tag must carry the number of the group it closes, and 0x2c is (5 << 3) | 4.
  batch.Add(std::string("\x23\x2c", 2));  // ended by field 5's end tag
  const DecodedColumns out = batch.Decode(plan);
  EXPECT_EQ(out.outcomes, (std::vector<RowOutcome>{RowOutcome::kDecoded, RowOutcome::kMalformed,
                                                    RowOutcome::kMalformed}));
}

}  // namespace
}  // namespace kelpo_schema::payload
