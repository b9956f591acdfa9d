/*
 * Parses a batch row by row into one shared MessageColumns and emits it as Arrow nodes. Decode
 * sizes the row slots for the whole batch, then gives each row a RowParser, whose Message loops
 * over the tags and recurses through Value for submessages. Values go into the columns before the
 * row is known to be good, so Decode first marks where every repeated field ends and undoes a bad
 * row from the marks. Rows must be parsed in order, since elements are only appended.
 */
#include "payload/protobuf_column_decoder.h"

#include <algorithm>
#include <cstring>

#include "payload/utf8.h"
#include "payload/wire_format.h"

namespace kelpo_schema::payload {
namespace {

// The wire type a field's single values come in.
uint8_t OwnWireType(FieldType type) {
  switch (type) {
    case FieldType::kDouble:
    case FieldType::kFixed64:
    case FieldType::kSfixed64:
      return kFixed64Wire;
    case FieldType::kFloat:
    case FieldType::kFixed32:
    case FieldType::kSfixed32:
      return kFixed32Wire;
    case FieldType::kString:
    case FieldType::kBytes:
    case FieldType::kMessage:
      return kLengthDelimited;
    default:
      return kVarint;
  }
}

bool IsNumber(const FieldColumn& f) { return f.width != 0; }

// A varint as the field's type keeps it, in `width` bytes.
void StoreVarint(FieldType type, uint64_t v, uint8_t* out) {
  switch (type) {
    case FieldType::kBool:
      *out = v != 0;
      return;
    case FieldType::kInt64:
    case FieldType::kUint64:
      std::memcpy(out, &v, 8);
      return;
    case FieldType::kSint64: {
      // Zigzag: the low bit is the sign. ~(v & 1) + 1 is 0 or all ones, so v = 3 gives 1 ^ all
      // ones = -2.
      const uint64_t decoded = (v >> 1) ^ (~(v & 1) + 1);
      std::memcpy(out, &decoded, 8);
      return;
    }
    case FieldType::kSint32: {
      const auto u = static_cast<uint32_t>(v);
      const uint32_t decoded = (u >> 1) ^ (~(u & 1) + 1);
      std::memcpy(out, &decoded, 4);
      return;
    }
    default: {  // int32, uint32, enum: the low 32 bits
      // A negative int32 comes sign-extended to 64 bits, so the low half is the whole value: -1
      // stays 0xFFFFFFFF.
      const auto low = static_cast<uint32_t>(v);
      std::memcpy(out, &low, 4);
      return;
    }
  }
}

// A closed enum keeps only the numbers it lists.
bool Admits(const FieldPlan& plan, uint64_t v) {
  if (!plan.closed_enum) return true;
  // Compared as signed 32 bits, the form StoreVarint keeps, so negative enum numbers match too.
  const auto number = static_cast<int32_t>(static_cast<uint32_t>(v));
  return std::binary_search(plan.enum_numbers.begin(), plan.enum_numbers.end(), number);
}

class RowParser {
 public:
  explicit RowParser(const uint8_t* payload) : payload_(payload) {}

  // False when the bytes are malformed.
  bool Message(const uint8_t* p, const uint8_t* end, MessageColumns& m, size_t row, int depth) {
    while (p != end) {
      uint32_t number = 0;
      uint8_t wire = 0;
      p = ReadTag(p, end, &number, &wire);
      // No group is open at this level, so an end tag here is malformed.
      if (p == nullptr || wire == kEndGroup) return false;
      FieldColumn* f = m.Find(number);
      const uint8_t own = f == nullptr ? 0xFF : OwnWireType(f->plan->type);
      if (f != nullptr && wire == own) {
        p = Value(p, end, m, *f, row, depth);
      } else if (f != nullptr && wire == kLengthDelimited && f->plan->repeated && IsNumber(*f)) {
        // Repeated numbers may come packed or one by one, even mixed in one row; both append in
        // wire order.
        p = Packed(p, end, *f, row, own);
      } else {
        p = SkipValue(p, end, number, wire, depth);
      }
      if (p == nullptr) return false;
    }
    return true;
  }

  // A string field that is not UTF-8 where that does not stop the parse.
  bool saw_non_utf8() const { return saw_non_utf8_; }

 private:
  // A value in the field's own wire type.
  const uint8_t* Value(const uint8_t* p, const uint8_t* end, MessageColumns& m, FieldColumn& f, size_t row,
                       int depth) {
    const FieldPlan& plan = *f.plan;
    switch (OwnWireType(plan.type)) {
      case kVarint: {
        uint64_t v = 0;
        p = ReadVarint(p, end, &v);
        // Admits comes before Slot, which sets presence, clears the oneof's others or adds an
        // element: a dropped enum number must do none of these.
        if (p != nullptr && Admits(plan, v)) StoreVarint(plan.type, v, Slot(m, f, row));
        return p;
      }
      case kFixed32Wire:
      case kFixed64Wire:
        if (static_cast<size_t>(end - p) < f.width) return nullptr;
        std::memcpy(Slot(m, f, row), p, f.width);
        return p + f.width;
      default:
        break;
    }
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    p = ReadLengthDelimited(p, end, &data, &size);
    if (p == nullptr) return nullptr;
    if (f.message) {
      // Each level of nesting spends one of `depth`, which bounds the recursion.
      if (depth - 1 < 0) return nullptr;
      // A singular submessage keeps the owner's row, so a second occurrence writes over the first
      // one's slots; a repeated one gets a new row each time.
      size_t child = row;
      if (plan.repeated) {
        child = f.message->AddRow();
        ++f.counts[row];
      } else {
        m.Claim(f, row);
        f.present[row] = 1;
      }
      return Message(data, data + size, *f.message, child, depth - 1) ? p : nullptr;
    }
    if (plan.type == FieldType::kString && !IsUtf8(data, size)) {
      if (plan.utf8_required) return nullptr;
      // The parse goes on, because malformed bytes further on outrank this: Decode tests for a
      // failed parse first.
      saw_non_utf8_ = true;
    }
    // The offset counts from the start of the batch's payload, not the row's. The bytes are copied
    // only in Emit, so the payload must stay in place until then.
    const ByteSpan span{static_cast<uint64_t>(data - payload_), size};
    if (plan.repeated) {
      f.spans.push_back(span);
      ++f.counts[row];
    } else {
      m.Claim(f, row);
      f.spans[row] = span;
      f.present[row] = 1;
    }
    return p;
  }

  // Numbers packed in one length-delimited value.
  const uint8_t* Packed(const uint8_t* p, const uint8_t* end, FieldColumn& f, size_t row, uint8_t own) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    p = ReadLengthDelimited(p, end, &data, &size);
    if (p == nullptr) return nullptr;
    const uint8_t* stop = data + size;
    if (own != kVarint) {
      // 12 bytes of a 4-byte type add 3 elements; 10 bytes are malformed.
      if (size % f.width != 0) return nullptr;
      f.elements.insert(f.elements.end(), data, stop);
      f.counts[row] += static_cast<int32_t>(size / f.width);
      return p;
    }
    while (data != stop) {
      uint64_t v = 0;
      // Bounded by `stop`, not `end`, so a varint cannot run past the packed value into the next
      // field.
      data = ReadVarint(data, stop, &v);
      if (data == nullptr) return nullptr;
      if (!Admits(*f.plan, v)) continue;
      f.elements.resize(f.elements.size() + f.width);
      StoreVarint(f.plan->type, v, f.elements.data() + f.elements.size() - f.width);
      ++f.counts[row];
    }
    return p;
  }

  // Where a number goes: the row's slot, or a new element.
  uint8_t* Slot(MessageColumns& m, FieldColumn& f, size_t row) {
    if (!f.plan->repeated) {
      m.Claim(f, row);
      f.present[row] = 1;
      return f.values.data() + row * f.width;
    }
    ++f.counts[row];
    f.elements.resize(f.elements.size() + f.width);
    return f.elements.data() + f.elements.size() - f.width;
  }

  const uint8_t* payload_;
  bool saw_non_utf8_ = false;
};

}  // namespace

DecodedColumns ProtobufColumnDecoder::Decode(const uint8_t* payload, const std::vector<ByteSpan>& rows) const {
  MessageColumns top(plan_);
  top.Resize(rows.size());
  std::vector<FieldColumn*> repeated;
  // These pointers stay good while rows are added, because the tree of columns is fixed once
  // built.
  top.CollectRepeated(&repeated);
  std::vector<size_t> marks(repeated.size());
  DecodedColumns out;
  out.outcomes.assign(rows.size(), RowOutcome::kDecoded);
  std::vector<uint8_t> valid(rows.size(), 1);
  bool any_bad = false;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t k = 0; k < repeated.size(); ++k) marks[k] = ElementCount(*repeated[k]);
    const uint8_t* start = payload + rows[r].offset;
    // A new parser per row, so that the UTF-8 flag starts unset.
    RowParser parser(payload);
    const bool parsed = parser.Message(start, start + rows[r].size, top, r, kMaxDepth);
    const RowOutcome outcome = !parsed                  ? RowOutcome::kMalformed
                               : parser.saw_non_utf8() ? RowOutcome::kNotUtf8
                                                       : RowOutcome::kDecoded;
    if (outcome == RowOutcome::kDecoded) continue;
    // Nothing of a bad row stays: its elements are rewound, its slots cleared.
    for (size_t k = 0; k < repeated.size(); ++k) RewindElements(*repeated[k], marks[k]);
    top.ClearRow(r);
    out.outcomes[r] = outcome;
    valid[r] = 0;
    any_bad = true;
  }
  out.fields = top.Emit(payload, any_bad ? &valid : nullptr);
  return out;
}

}  // namespace kelpo_schema::payload
