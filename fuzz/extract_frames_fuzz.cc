// ExtractFrames on any stream fed in random pieces, carrying the tail over as
// the endpoint does: the same messages as one call on the whole stream, and a
// buffer that never holds a zero byte between calls.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>

#include "transport/framing.h"

using namespace kelpo_schema::transport;

static bool Same(const std::vector<Message>& a, const std::vector<Message>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].stream_id != b[i].stream_id || a[i].seq != b[i].seq ||
        a[i].timestamp.seconds != b[i].timestamp.seconds || a[i].timestamp.nanos != b[i].timestamp.nanos ||
        a[i].payload.str() != b[i].payload.str()) {
      return false;
    }
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const size_t seed = provider.ConsumeIntegral<uint32_t>();
  const std::vector<uint8_t> stream = provider.ConsumeRemainingBytes<uint8_t>();

  std::vector<uint8_t> whole = stream;
  const std::vector<Message> expected = ExtractFrames(whole);

  std::vector<uint8_t> buffer;
  std::vector<Message> got;
  size_t at = 0, step_state = seed | 1;
  while (at < stream.size()) {
    step_state = step_state * 6364136223846793005ULL + 1442695040888963407ULL;
    const size_t step = 1 + (step_state >> 33) % 64;
    const size_t end = std::min(stream.size(), at + step);
    buffer.insert(buffer.end(), stream.begin() + at, stream.begin() + end);
    for (Message& m : ExtractFrames(buffer)) got.push_back(std::move(m));
    if (std::find(buffer.begin(), buffer.end(), 0) != buffer.end()) std::abort();
    at = end;
  }
  if (!Same(got, expected) || buffer != whole) std::abort();
  return 0;
}
