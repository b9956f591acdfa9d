// CobsDecode on any chunk: never crashes, and what it accepts re-encodes to
// bytes that decode to the same thing and hold no zero.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "codec/cobs.h"

using kelpo_schema::wire::CobsDecode;
using kelpo_schema::wire::CobsEncode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view chunk(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> decoded;
  if (!CobsDecode(chunk, &decoded)) return 0;
  const std::vector<uint8_t> encoded =
      CobsEncode(std::string_view(reinterpret_cast<const char*>(decoded.data()), decoded.size()));
  if (std::find(encoded.begin(), encoded.end(), 0) != encoded.end()) std::abort();
  std::vector<uint8_t> again;
  if (!CobsDecode(std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()), &again) ||
      again != decoded) {
    std::abort();
  }
  return 0;
}
