// Any message through EncodeFramed and back through ExtractFrames comes out
// exactly as it went in, alone, and consumes the whole stream.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "transport/framing.h"

using namespace kelpo_schema::transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  Message m;
  m.stream_id = provider.ConsumeIntegral<uint32_t>();
  m.seq = provider.ConsumeIntegral<uint32_t>();
  m.timestamp.seconds = provider.ConsumeIntegral<int64_t>();
  m.timestamp.nanos = provider.ConsumeIntegral<int32_t>();
  m.payload = kelpo_schema::wire::Payload(provider.ConsumeRemainingBytesAsString());

  std::vector<uint8_t> stream = EncodeFramed(m);
  const std::vector<Message> out = ExtractFrames(stream);
  if (out.size() != 1 || !stream.empty()) std::abort();
  const Message& got = out[0];
  if (got.stream_id != m.stream_id || got.seq != m.seq || got.timestamp.seconds != m.timestamp.seconds ||
      got.timestamp.nanos != m.timestamp.nanos || got.payload.str() != m.payload.str()) {
    std::abort();
  }
  return 0;
}
