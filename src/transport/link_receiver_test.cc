#include "transport/link_receiver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "testing/recording_log.h"
#include "testing/temp_dir.h"
#include "transport/framed_fd.h"
#include "transport/framing.h"
#include "transport/link.h"

namespace kelpo_schema::transport {
namespace {

using kelpo_schema::testing::RecordingLog;

constexpr long long kNoStall = 3600LL * 1000000000;  // an hour: never in a test

Message Make(uint32_t seq, size_t payload_bytes) {
  Message m;
  m.stream_id = 1;
  m.seq = seq;
  m.timestamp = {1, 2};
  m.payload = wire::Payload(std::string(payload_bytes, static_cast<char>('a' + seq % 26)));
  return m;
}

std::vector<uint8_t> FramedRun(uint32_t count, size_t payload_bytes) {
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < count; ++i) {
    const auto f = EncodeFramed(Make(i, payload_bytes));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  return stream;
}

std::vector<uint32_t> Iota(uint32_t count) {
  std::vector<uint32_t> seqs(count);
  for (uint32_t i = 0; i < count; ++i) seqs[i] = i;
  return seqs;
}

// A receiver on one end of a socket pair, read pass by pass on the test's
// own thread, recording each batch it hands over.
struct Bench {
  Bench() {
    std::tie(ours, theirs) = MakeFdPair();
    EXPECT_GE(ours, 0);
    receiver.HandBatches(
        [this](std::vector<Message>& batch, Endpoint* from) {
          EXPECT_EQ(from, &source);
          std::vector<uint32_t> seqs;
          for (const Message& m : batch) seqs.push_back(m.seq);
          batches.push_back(std::move(seqs));
        },
        LinkReceiver::Receive::kFrames);
    receiver.LinkOpened(/*replay=*/false);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;
  ~Bench() {
    CloseFd(ours);
    CloseFd(theirs);
  }

  // Writes what the socket takes now; returns how much.
  size_t Offer(const std::vector<uint8_t>& bytes, size_t from) {
    const ssize_t n = WriteSome(theirs, bytes.data() + from, bytes.size() - from);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  std::vector<uint32_t> All() const {
    std::vector<uint32_t> all;
    for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
    return all;
  }

  int ours = -1;
  int theirs = -1;
  RecordingLog recorded;
  FramedFdEndpoint source{-1, WritePolicy::DropOldest(8), kNoStall, recorded.log()};  // what handlers are told
  LinkReceiver receiver{source, recorded.log()};
  std::vector<std::vector<uint32_t>> batches;
};

// Bytes already waiting span many reads; one pass takes them all and hands
// them over as one batch.
TEST(LinkReceiver, ABatchIsEverythingOneReadPassFound) {
  Bench bench;
  const std::vector<uint8_t> stream = FramedRun(1000, 20);  // about 30 KiB: several reads
  ASSERT_EQ(bench.Offer(stream, 0), stream.size());
  EXPECT_FALSE(bench.receiver.ReadPass(bench.ours));
  ASSERT_EQ(bench.batches.size(), 1u);
  EXPECT_EQ(bench.batches[0], Iota(1000));
  EXPECT_FALSE(bench.receiver.ReadPass(bench.ours));  // nothing more: no empty batch
  EXPECT_EQ(bench.batches.size(), 1u);
  EndpointStats stats;
  bench.receiver.FillStats(&stats);
  EXPECT_EQ(stats.frames_in, 1000u);
  EXPECT_EQ(stats.bytes_in, stream.size());
  EXPECT_EQ(bench.receiver.BytesIn().load(), stream.size());
}

// A peer that never pauses still leaves writing its turn: a pass stops after
// about 64 KiB, and nothing is lost or reordered.
TEST(LinkReceiver, AReadPassIsBounded) {
  constexpr uint32_t kFrames = 3000;
  const std::vector<uint8_t> stream = FramedRun(kFrames, 100);
  const size_t frame_bytes = stream.size() / kFrames;
  Bench bench;
  for (size_t written = 0; written < stream.size();) {
    written += bench.Offer(stream, written);
    EXPECT_FALSE(bench.receiver.ReadPass(bench.ours));
  }
  while (bench.All().size() < kFrames && !bench.receiver.ReadPass(bench.ours)) {
  }
  EXPECT_EQ(bench.All(), Iota(kFrames));
  EXPECT_GT(bench.batches.size(), 1u);
  for (const auto& b : bench.batches) EXPECT_LE(b.size() * frame_bytes, (64u + 4u) * 1024 + frame_bytes);
}

// The end of the link comes after the frames read before it, in the same
// pass or a later one.
TEST(LinkReceiver, TheLinksEndIsToldAfterEveryFrameBeforeIt) {
  for (const uint32_t frames : {0u, 1u, 5u}) {
    SCOPED_TRACE(frames);
    Bench bench;
    const std::vector<uint8_t> stream = FramedRun(frames, 8);
    ASSERT_EQ(bench.Offer(stream, 0), stream.size());
    CloseFd(std::exchange(bench.theirs, -1));
    EXPECT_TRUE(bench.receiver.ReadPass(bench.ours));
    EXPECT_EQ(bench.All(), Iota(frames));
    EXPECT_LE(bench.batches.size(), 1u);
  }
}

// A half frame left by a link that ended never joins the next link's bytes.
TEST(LinkReceiver, ALinksEndGivesUpItsPartialFrame) {
  Bench bench;
  const std::vector<uint8_t> whole = EncodeFramed(Make(7, 40));
  const std::vector<uint8_t> half(whole.begin(), whole.begin() + 20);
  ASSERT_EQ(bench.Offer(half, 0), half.size());
  EXPECT_FALSE(bench.receiver.ReadPass(bench.ours));
  bench.receiver.LinkEnded();
  bench.receiver.LinkOpened(/*replay=*/false);
  ASSERT_EQ(bench.Offer(whole, 0), whole.size());
  EXPECT_FALSE(bench.receiver.ReadPass(bench.ours));
  EXPECT_EQ(bench.All(), (std::vector<uint32_t>{7}));
}

// A paced replay: the consumer takes `room` frames per pass; while it leaves
// some, nothing more is read, and the end is told only once it took them all.
TEST(LinkReceiver, APacedReplayIsReadNoFasterThanItsConsumerTakesIt) {
  constexpr uint32_t kFrames = 5000;  // more than one pass reads
  const kelpo_schema::testing::TempDir dir;
  const std::string path = dir.path() + "/capture.bin";
  const std::vector<uint8_t> capture = FramedRun(kFrames, 8);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(capture.data()), static_cast<std::streamsize>(capture.size()));
  for (const size_t room : {size_t{1}, size_t{64}, size_t{100000}}) {
    SCOPED_TRACE(room);
    Bench bench;
    const int fd = OpenSerialFd(path.c_str());
    ASSERT_GE(fd, 0);
    std::vector<uint32_t> taken;
    bench.receiver.PaceReplays([&](std::vector<Message>& batch, size_t first) {
      const size_t end = std::min(batch.size(), first + room);
      for (size_t i = first; i < end; ++i) taken.push_back(batch[i].seq);
      return end;
    });
    bench.receiver.LinkOpened(/*replay=*/true);
    EXPECT_TRUE(bench.receiver.LinkIsReplay());
    // Never more waits for the consumer than one pass reads.
    const uint64_t most_waiting = (64 + 4) * 1024 / (capture.size() / kFrames) + 1;
    bool ended = false;
    while (!ended) {
      ended = bench.receiver.ReadPass(fd);
      EndpointStats stats;
      bench.receiver.FillStats(&stats);
      ASSERT_LE(stats.frames_in - taken.size(), most_waiting);
      if (ended) {
        EXPECT_FALSE(bench.receiver.Backlogged());
      }
    }
    CloseFd(fd);
    EXPECT_EQ(taken, Iota(kFrames));
    EXPECT_TRUE(bench.batches.empty());  // a paced replay never reaches the batch handler
  }
}

TEST(LinkReceiver, RawChunksAreTheBytesAsRead) {
  Bench bench;
  std::string seen;
  bench.receiver.HandBatches(
      [&](std::vector<Message>& batch, Endpoint*) {
        for (const Message& m : batch) seen += m.payload.str();
      },
      LinkReceiver::Receive::kRawChunks);
  std::vector<uint8_t> stream = FramedRun(20, 8);
  stream[10] ^= 0x5a;  // corrupt, and kept as it is
  ASSERT_EQ(bench.Offer(stream, 0), stream.size());
  EXPECT_FALSE(bench.receiver.ReadPass(bench.ours));
  EXPECT_EQ(seen, std::string(stream.begin(), stream.end()));
  EndpointStats stats;
  bench.receiver.FillStats(&stats);
  EXPECT_EQ(stats.frames_in, 0u);
  EXPECT_EQ(stats.bad_cobs + stats.bad_frame, 0u);
  EXPECT_EQ(bench.recorded.Text(), "");
}

}  // namespace
}  // namespace kelpo_schema::transport
