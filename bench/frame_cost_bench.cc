// What one received frame costs in the codec, step by step, in ns: the COBS
// unstuffing, the CRC, nanopb's pb_decode of the header, the checked decode
// without the payload copy (DecodeFrameView) and with it (DecodeFrame: the
// payload's string and shared block). Thread CPU time, best of 7 rounds.
//   frame_cost_bench [PAYLOAD_BYTES...]   (default 64 4096)
#include <pb_decode.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "codec/cobs.h"
#include "codec/crc16.h"
#include "codec/frame.h"
#include "kelpo_schema/v1/wire/header.pb.h"
#include "thread_cpu.h"

namespace wire = kelpo_schema::wire;

namespace {

// Best over rounds of the mean CPU ns per call of `fn`.
template <typename Fn>
double NsPerCall(Fn fn) {
  constexpr int kCalls = 200000;
  double best = 1e18;
  for (int round = 0; round < 7; ++round) {
    const double start = ThreadCpuNs();
    for (int i = 0; i < kCalls; ++i) fn();
    best = std::min(best, (ThreadCpuNs() - start) / kCalls);
  }
  return best;
}

volatile uint64_t sink;  // keeps each result live

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {64, 4096};

  std::printf("%8s %8s %8s %10s %12s %12s\n", "payload", "cobs", "crc16", "pb_decode", "decode_view",
              "decode_frame");
  for (const size_t size : sizes) {
    wire::Message m;
    m.stream_id = 7;
    m.seq = 123456;
    m.timestamp = {1765789200, 123456789};
    m.payload = wire::Payload(std::string(size, 'p'));
    const std::string frame = wire::EncodeFrame(m);
    const std::vector<uint8_t> stuffed = wire::CobsEncode(frame);
    const std::string_view chunk(reinterpret_cast<const char*>(stuffed.data()), stuffed.size());
    const auto* header_bytes = reinterpret_cast<const uint8_t*>(frame.data()) + 1;
    const size_t header_len = static_cast<uint8_t>(frame[0]);

    std::vector<uint8_t> scratch;
    const double cobs = NsPerCall([&] {
      scratch.clear();
      sink = wire::CobsDecode(chunk, &scratch);
    });
    const double crc = NsPerCall([&] { sink = wire::Crc16(frame.data(), frame.size() - 2); });
    const double pb = NsPerCall([&] {
      kelpo_schema_v1_wire_Header header = kelpo_schema_v1_wire_Header_init_zero;
      pb_istream_t stream = pb_istream_from_buffer(header_bytes, header_len);
      sink = pb_decode(&stream, kelpo_schema_v1_wire_Header_fields, &header) + header.seq;
    });
    const double view = NsPerCall([&] {
      wire::FrameView v;
      sink = static_cast<uint64_t>(wire::DecodeFrameView(frame, &v)) + v.payload.size();
    });
    const double full = NsPerCall([&] {
      wire::Message out;
      sink = static_cast<uint64_t>(wire::DecodeFrame(frame, &out)) + out.payload.size();
    });
    std::printf("%8zu %8.1f %8.1f %10.1f %12.1f %12.1f\n", size, cobs, crc, pb, view, full);
  }
  return 0;
}
