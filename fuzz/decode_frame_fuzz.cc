// DecodeFrame on any bytes: never crashes, leaves its target alone on
// failure, and what it accepts encodes and decodes back to the same content.
#include <cstdlib>
#include <string_view>

#include "codec/frame.h"

using namespace kelpo_schema::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Message m;
  m.seq = 77;
  const FrameStatus status = DecodeFrame(std::string_view(reinterpret_cast<const char*>(data), size), &m);
  if (status != FrameStatus::kOk) {
    if (m.seq != 77 || !m.payload.is_null()) std::abort();
    return 0;
  }
  Message again;
  if (DecodeFrame(EncodeFrame(m), &again) != FrameStatus::kOk) std::abort();
  if (again.stream_id != m.stream_id || again.seq != m.seq ||
      again.timestamp.seconds != m.timestamp.seconds || again.timestamp.nanos != m.timestamp.nanos ||
      again.payload.str() != m.payload.str()) {
    std::abort();
  }
  return 0;
}
