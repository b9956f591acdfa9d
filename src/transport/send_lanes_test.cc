#include "transport/send_lanes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "testing/recording_log.h"
#include "transport/framing.h"
#include "transport/link.h"

namespace kelpo_schema::transport {
namespace {

using kelpo_schema::testing::RecordingLog;

constexpr int64_t kNoStall = 3600LL * 1000000000;  // an hour: never in a test

Message Make(uint32_t seq, bool bulk = false) {
  Message m;
  m.stream_id = 1;
  m.seq = seq;
  m.payload = wire::Payload(std::string(16, 'p'));
  m.bulk = bulk;
  return m;
}

// The lanes without an endpoint: their link is a socket pair, and the two
// callbacks are the test's own.
struct Bench {
  Bench() {
    std::tie(ours, theirs) = MakeFdPair();
    EXPECT_GE(ours, 0);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;
  ~Bench() {
    CloseFd(ours);
    CloseFd(theirs);
  }

  std::string Read() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(theirs, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }

  int ours = -1;
  int theirs = -1;
  int wakes = 0;
  bool link_up = true;
  RecordingLog recorded;
  SendLanes lanes{WritePolicy::DropOldest(8), kNoStall, recorded.log(), [this] { ++wakes; },
                  [this] { return link_up; }};
};

TEST(SendLanes, WritesThePriorityLaneFirstAndWakesOncePerSend) {
  Bench bench;
  bench.lanes.Send(Make(1, /*bulk=*/true));
  bench.lanes.Send(Make(2));
  EXPECT_EQ(bench.wakes, 2);
  EXPECT_TRUE(bench.lanes.OutputPending());
  const SendLanes::SendMark mark = bench.lanes.MarkSent();
  ASSERT_TRUE(bench.lanes.Pump(bench.ours));
  EXPECT_FALSE(bench.lanes.OutputPending());

  std::vector<uint8_t> want = EncodeFramed(Make(2));
  const std::vector<uint8_t> bulk = EncodeFramed(Make(1, true));
  want.insert(want.end(), bulk.begin(), bulk.end());
  EXPECT_EQ(bench.Read(), std::string(want.begin(), want.end()));
  EXPECT_EQ(bench.lanes.WaitWritten(mark, SteadyClock::time_point::min()), SendLanes::FlushResult::kWritten);
  EndpointStats stats;
  bench.lanes.FillStats(&stats);
  EXPECT_EQ(stats.frames_out, 2u);
  EXPECT_EQ(stats.bytes_out, want.size());
  EXPECT_NE(bench.lanes.LastWriteNs(), 0);
}

// A failed write is the caller's to act on: the lanes keep what they hold
// until told the link is gone, and then count it as discarded.
TEST(SendLanes, AFailedWriteIsReportedAndTheLinksLossCounted) {
  Bench bench;
  CloseFd(bench.theirs);
  bench.theirs = -1;
  for (uint32_t i = 0; i < 3; ++i) bench.lanes.Send(Make(i));
  const SendLanes::SendMark mark = bench.lanes.MarkSent();
  EXPECT_FALSE(bench.lanes.Pump(bench.ours));
  EndpointStats before;
  bench.lanes.FillStats(&before);
  EXPECT_EQ(before.out_queued, 3u);
  EXPECT_EQ(before.out_discarded, 0u);

  bench.link_up = false;
  bench.lanes.LinkLost();
  EndpointStats after;
  bench.lanes.FillStats(&after);
  EXPECT_EQ(after.out_queued, 0u);
  EXPECT_EQ(after.out_discarded, 3u);
  EXPECT_FALSE(bench.lanes.OutputPending());
  EXPECT_EQ(bench.lanes.WaitWritten(mark, SteadyClock::time_point::min()), SendLanes::FlushResult::kFailed);
  EXPECT_EQ(bench.recorded.Text(), "");
}

TEST(SendLanes, AReadOnlyLinkRefusesSendsAndGivesUpWhatWasQueued) {
  Bench bench;
  bench.lanes.Send(Make(1));
  bench.lanes.SetReadOnlyLink(true);
  bench.lanes.Send(Make(2));
  EXPECT_EQ(bench.wakes, 1);  // the refused send woke nobody
  ASSERT_TRUE(bench.lanes.Pump(bench.ours));
  EXPECT_EQ(bench.Read(), "");
  EndpointStats stats;
  bench.lanes.FillStats(&stats);
  EXPECT_EQ(stats.out_discarded, 2u);
  EXPECT_EQ(stats.out_queued, 0u);
}

}  // namespace
}  // namespace kelpo_schema::transport
