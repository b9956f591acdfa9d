// The protobuf wire format's pieces, read with bounds checks and the limits
// the protobuf library (upb) keeps, so that what it refuses is refused here
// too: varints of at most 10 bytes, tags of at most 5 bytes and 32 bits,
// field number 0, wire types 6 and 7, lengths of 2^31 - 1 and more, groups
// that end in another field's tag or not at all, and nesting past 100.
// Each reader returns the position after what it read, or nullptr.
#ifndef KELPO_PAYLOAD_WIRE_FORMAT_H_
#define KELPO_PAYLOAD_WIRE_FORMAT_H_

#include <cstdint>

namespace kelpo_schema::payload {

enum WireType : uint8_t {
  kVarint = 0,
  kFixed64Wire = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32Wire = 5,
};

// The nesting upb allows a message: each submessage or group takes one.
inline constexpr int kMaxDepth = 100;

inline const uint8_t* ReadVarint(const uint8_t* p, const uint8_t* end, uint64_t* out) {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end) return nullptr;
    const uint8_t byte = *p++;
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      *out = value;
      return p;
    }
  }
  return nullptr;
}

// A tag: its field number is never 0.
inline const uint8_t* ReadTag(const uint8_t* p, const uint8_t* end, uint32_t* number, uint8_t* wire) {
  uint64_t tag = 0;
  if (p != end && *p < 0x80) {
    tag = *p++;
  } else {
    const uint8_t* start = p;
    p = ReadVarint(p, end, &tag);
    if (p == nullptr || p - start > 5 || tag > 0xFFFFFFFFu) return nullptr;
  }
  *number = static_cast<uint32_t>(tag >> 3);
  *wire = static_cast<uint8_t>(tag & 7);
  return *number == 0 ? nullptr : p;
}

// A length-delimited value: [*data, *data + *size) lies within [p, end).
inline const uint8_t* ReadLengthDelimited(const uint8_t* p, const uint8_t* end, const uint8_t** data,
                                          uint32_t* size) {
  uint64_t length = 0;
  p = ReadVarint(p, end, &length);
  if (p == nullptr || length >= 0x7FFFFFFFu || length > static_cast<uint64_t>(end - p)) return nullptr;
  *data = p;
  *size = static_cast<uint32_t>(length);
  return p + length;
}

// Skips the value of a field this plan does not take (or takes in another
// wire type): a group to its end tag. `depth` is what nesting is left.
const uint8_t* SkipValue(const uint8_t* p, const uint8_t* end, uint32_t number, uint8_t wire, int depth);

}  // namespace kelpo_schema::payload

#endif  // KELPO_PAYLOAD_WIRE_FORMAT_H_
