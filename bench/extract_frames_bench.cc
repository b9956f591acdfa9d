// Times ExtractFrames alone over a stream of identical frames: the native
// share of deframe, without the Python objects. With "columns" it times
// ExtractFrameColumns instead, the native share of deframe_columns.
//   extract_frames_bench PAYLOAD_BYTES STREAM_BYTES [columns]  ->  "<best seconds> <frames>"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "codec/crc16.h"
#include "transport/framing.h"
#include "transport/stream_deframer.h"

using kelpo_schema::transport::EncodeFramed;
using kelpo_schema::transport::ExtractFrameColumns;
using kelpo_schema::transport::ExtractFrames;
using kelpo_schema::transport::FrameColumns;
using kelpo_schema::wire::Message;
using kelpo_schema::wire::Payload;

// Exits with 2 on a wrong argument count and with 1 when a round finds the wrong number of frames.
int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s PAYLOAD_BYTES STREAM_BYTES [columns]\n", argv[0]);
    return 2;
  }
  const size_t payload_bytes = std::strtoul(argv[1], nullptr, 10);
  const size_t stream_bytes = std::strtoul(argv[2], nullptr, 10);
  // Any other third argument is accepted and times ExtractFrames.
  const bool columns = argc == 4 && std::string(argv[3]) == "columns";

  // The fixed seed gives the same payload in each run, so results for one size can be compared.
  std::mt19937 rng(1);
  std::string payload(payload_bytes, '\0');
  for (char& c : payload) c = static_cast<char>(rng());
  Message m;
  m.stream_id = 7;
  m.seq = 1;
  m.timestamp = {1765789200, 0};
  m.payload = Payload(payload);
  const std::vector<uint8_t> one = EncodeFramed(m);
  // Rounds down to whole frames but keeps at least one: with 100-byte frames, 1050 stream bytes
  // give 10 and 50 give 1.
  const size_t count = std::max<size_t>(1, stream_bytes / one.size());
  std::vector<uint8_t> stream;
  stream.reserve(count * one.size());
  for (size_t i = 0; i < count; ++i) stream.insert(stream.end(), one.begin(), one.end());

  double best = 1e9;
  for (int round = 0; round < 9; ++round) {
    std::vector<uint8_t> buffer = stream;  // deframe's one copy, counted too
    const auto start = std::chrono::steady_clock::now();
    // Made after the clock starts, so both modes include one copy of the stream.
    std::vector<uint8_t> copy(buffer.begin(), buffer.end());
    size_t got;
    if (columns) {
      FrameColumns out;
      ExtractFrameColumns({reinterpret_cast<const char*>(copy.data()), copy.size()}, &out);
      got = out.size();
    } else {
      // The returned messages are destroyed within this statement, so releasing them is timed; the
      // columns likewise end with their block, before the clock is read.
      got = ExtractFrames(copy).size();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // A wrong count stops the program before it prints a time.
    if (got != count) return 1;
    best = std::min(best, took.count());
  }
  std::printf("%.6f %zu\n", best, count);
  return 0;
}
