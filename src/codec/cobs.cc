#include "codec/cobs.h"

#include <cstring>

namespace kelpo_schema::wire {

std::vector<uint8_t> CobsEncode(std::string_view in) {
  // One spare byte: the code slot reserved after a full 254-byte block may go
  // unused, and is trimmed at the end.
  std::vector<uint8_t> out(CobsMaxEncodedSize(in.size()) + 1);
  uint8_t* const base = out.data();
  size_t write = 1;
  size_t code_at = 0;
  uint8_t code = 1;
  bool block_just_closed = false;

  for (const char c : in) {
    const auto byte = static_cast<uint8_t>(c);
    block_just_closed = false;
    if (byte != 0) {
      base[write++] = byte;
      if (++code == 255) {
        base[code_at] = code;
        code_at = write++;
        code = 1;
        block_just_closed = true;
      }
    } else {
      base[code_at] = code;
      code_at = write++;
      code = 1;
    }
  }

  if (block_just_closed) {
    // The input ended exactly on a full block: its implied zero does not
    // exist, so the reserved code slot is dropped.
    write = code_at;
  } else {
    base[code_at] = code;
  }
  out.resize(write);
  return out;
}

bool CobsDecode(std::string_view in, std::vector<uint8_t>* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  const size_t n = in.size();
  size_t pos = 0;
  while (pos < n) {
    const uint8_t code = p[pos];
    if (code == 0 || pos + code > n) return false;
    const uint8_t* data = p + pos + 1;
    const size_t data_len = code - 1u;
    const void* zero = std::memchr(data, 0, data_len);
    if (zero != nullptr) {
      // Keep the bytes before the zero, as a byte-wise decoder would.
      out->insert(out->end(), data, static_cast<const uint8_t*>(zero));
      return false;
    }
    out->insert(out->end(), data, data + data_len);
    pos += code;
    if (pos < n && code != 255) out->push_back(0);
  }
  return true;
}

}  // namespace kelpo_schema::wire
