// ArrowNode: one array in Arrow's columnar layout, as buffers that
// pyarrow.Array.from_buffers takes: a validity bitmap (none: every slot
// valid), fixed-width values (bools as bits), 32-bit offsets and the bytes
// they index (strings, binaries, lists), and the child arrays (a struct's
// fields, a list's elements).
#ifndef KELPO_PAYLOAD_ARROW_NODE_H_
#define KELPO_PAYLOAD_ARROW_NODE_H_

#include <cstdint>
#include <vector>

namespace kelpo_schema::payload {

struct ArrowNode {
  int64_t length = 0;
  bool has_validity = false;
  std::vector<uint8_t> validity;  // bit i, least significant first: slot i holds a value
  std::vector<uint8_t> values;
  std::vector<uint8_t> offsets;  // int32, length + 1 of them
  std::vector<uint8_t> data;
  std::vector<ArrowNode> children;
};

}  // namespace kelpo_schema::payload

#endif  // KELPO_PAYLOAD_ARROW_NODE_H_
