// The stream deframer on any stream fed in random pieces: the same messages
// and the same drop counts as one ExtractFrames on the whole stream, and a
// held tail that never contains a zero byte. The columnar cut of the whole
// stream agrees too: same rows, counts and consumed length. Fed as located
// columns in the same pieces, every non-empty chunk up to the last zero is
// found exactly once, at its own offset: as a frame or as a dropped chunk.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "transport/framing.h"
#include "transport/stream_deframer.h"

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

static bool Same(const DeframeCounts& a, const DeframeCounts& b) {
  return a.bad_cobs == b.bad_cobs && a.bad_frame == b.bad_frame && a.bad_header == b.bad_header &&
         a.overflow_bytes == b.overflow_bytes;
}

// Feeds `stream` as located columns in pieces cut by `seed`; aborts unless
// the rows are `whole`'s and frames and dropped chunks tile the chunks.
static void LocatedAgree(const std::vector<uint8_t>& stream, size_t seed, const FrameColumns& whole) {
  StreamDeframer deframer;
  deframer.KeepBadChunks(true);
  FrameColumns located;
  std::vector<BadChunk> bad;
  size_t at = 0, step_state = seed | 1;
  while (at < stream.size()) {
    step_state = step_state * 2862933555777941757ULL + 3037000493ULL;
    const size_t end = std::min(stream.size(), at + 1 + (step_state >> 33) % 64);
    deframer.FeedColumns(stream.data() + at, end - at, &located);
    for (const BadChunk& b : deframer.TakeBadChunks()) bad.push_back(b);
    at = end;
  }
  if (located.seq != whole.seq || located.ts_ns != whole.ts_ns || located.payload != whole.payload ||
      located.stream_start.size() != located.size() || located.stream_end.size() != located.size()) {
    std::abort();
  }
  std::set<std::pair<uint64_t, uint64_t>> chunks;  // (offset, length) of each non-empty chunk
  for (size_t start = 0, i = 0; i < stream.size(); ++i) {
    if (stream[i] != 0) continue;
    if (i > start) chunks.emplace(start, i - start);
    start = i + 1;
  }
  std::set<std::pair<uint64_t, uint64_t>> found;
  for (size_t i = 0; i < located.size(); ++i) {
    const uint64_t start = located.stream_start[i], end = located.stream_end[i];
    if (end <= start + 1 || !found.emplace(start, end - 1 - start).second) std::abort();
  }
  for (const BadChunk& b : bad) {
    if (!found.emplace(b.offset, b.length).second) std::abort();
  }
  if (found != chunks || deframer.fed() != stream.size()) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const size_t seed = provider.ConsumeIntegral<uint32_t>();
  const std::vector<uint8_t> stream = provider.ConsumeRemainingBytes<uint8_t>();

  std::vector<uint8_t> whole = stream;
  DeframeCounts whole_counts;
  const std::vector<Message> expected = StreamDeframer::CutFrames(whole, &whole_counts, ProcessDiagnosticLog());

  // Fuzz inputs stay far below the cap, so nothing overflows here.
  StreamDeframer deframer;
  std::vector<Message> got;
  size_t at = 0, step_state = seed | 1;
  while (at < stream.size()) {
    step_state = step_state * 6364136223846793005ULL + 1442695040888963407ULL;
    const size_t step = 1 + (step_state >> 33) % 64;
    const size_t end = std::min(stream.size(), at + step);
    for (Message& m : deframer.Feed(stream.data() + at, end - at)) got.push_back(std::move(m));
    const std::vector<uint8_t>& held = deframer.pending();
    if (std::find(held.begin(), held.end(), 0) != held.end()) std::abort();
    at = end;
  }
  if (!Same(got, expected) || deframer.pending() != whole || !Same(deframer.counts(), whole_counts)) {
    std::abort();
  }

  FrameColumns columns;
  DeframeCounts column_counts;
  const size_t consumed = StreamDeframer::CutFrameColumns(
      {reinterpret_cast<const char*>(stream.data()), stream.size()}, &column_counts,
      ProcessDiagnosticLog(), &columns);
  if (consumed != stream.size() - whole.size() || !Same(column_counts, whole_counts) ||
      columns.size() != expected.size() || columns.offsets.size() != expected.size() + 1) {
    std::abort();
  }
  LocatedAgree(stream, seed, columns);
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string payload(columns.payload.begin() + static_cast<long>(columns.offsets[i]),
                              columns.payload.begin() + static_cast<long>(columns.offsets[i + 1]));
    if (columns.stream_id[i] != expected[i].stream_id || columns.seq[i] != expected[i].seq ||
        columns.ts_ns[i] != kelpo_schema::wire::ToNanoseconds(expected[i].timestamp) ||
        payload != expected[i].payload.str()) {
      std::abort();
    }
  }
  return 0;
}
