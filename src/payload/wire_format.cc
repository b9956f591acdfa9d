#include "payload/wire_format.h"

namespace kelpo_schema::payload {
namespace {

// The fields of a group up to the end tag of `number`; groups within it
// nest, each one level deeper.
const uint8_t* SkipGroup(const uint8_t* p, const uint8_t* end, uint32_t number, int depth) {
  if (--depth < 0) return nullptr;
  while (p != end) {
    uint32_t inner = 0;
    uint8_t wire = 0;
    p = ReadTag(p, end, &inner, &wire);
    if (p == nullptr) return nullptr;
    if (wire == kEndGroup) return inner == number ? p : nullptr;
    p = SkipValue(p, end, inner, wire, depth);
    if (p == nullptr) return nullptr;
  }
  return nullptr;  // no end tag
}

}  // namespace

const uint8_t* SkipValue(const uint8_t* p, const uint8_t* end, uint32_t number, uint8_t wire, int depth) {
  switch (wire) {
    case kVarint: {
      uint64_t ignored = 0;
      return ReadVarint(p, end, &ignored);
    }
    case kFixed64Wire:
      return end - p >= 8 ? p + 8 : nullptr;
    case kFixed32Wire:
      return end - p >= 4 ? p + 4 : nullptr;
    case kLengthDelimited: {
      const uint8_t* data = nullptr;
      uint32_t size = 0;
      return ReadLengthDelimited(p, end, &data, &size);
    }
    case kStartGroup:
      return SkipGroup(p, end, number, depth);
    default:  // an end tag out of place, or wire types 6 and 7
      return nullptr;
  }
}

}  // namespace kelpo_schema::payload
