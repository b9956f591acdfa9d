#include "transport/send_lanes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "testing/collector.h"
#include "testing/recording_log.h"
#include "transport/framing.h"
#include "transport/link.h"

namespace kelpo_schema::transport {
namespace {

using kelpo_schema::testing::Peer;
using kelpo_schema::testing::RecordingLog;

constexpr int64_t kNoStall = 3600LL * 1000000000;  // an hour: never in a test
constexpr int64_t kMs = 1000000;

Message Make(uint32_t seq, bool bulk = false, uint32_t stream_id = 1, size_t payload_bytes = 16) {
  Message m;
  m.stream_id = stream_id;
  m.seq = seq;
  m.payload = wire::Payload(std::string(payload_bytes, 'p'));
  m.bulk = bulk;
  return m;
}

// The lanes without an endpoint or a thread: their link is a socket pair,
// their clock is moved by hand, and the two callbacks are the test's own.
struct Bench {
  // `narrow`: the socket holds little, so large frames go in many pieces
  // and a peer that does not read stops the output at once.
  explicit Bench(int64_t stall_timeout_ns = kNoStall, bool narrow = false)
      : lanes(WritePolicy::DropOldest(8), stall_timeout_ns, [this] { return now_ns; }, recorded.log(),
              [this] { ++wakes; }, [this] { return link_up; }) {
    std::tie(ours, theirs) = MakeFdPair();
    EXPECT_GE(ours, 0);
    if (narrow) {
      const int small = 4096;
      setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      setsockopt(theirs, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    peer = std::make_unique<Peer>(theirs);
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

  // Everything the peer can read now, decoded into peer.
  void PeerReads(size_t max_bytes = 1 << 16) {
    while (peer->ReadOnce(max_bytes, 0) > 0) {
    }
  }
  // Pumps and reads in turn until the lanes hold nothing.
  void WriteEverything(size_t max_bytes = 1 << 16) {
    while (lanes.OutputPending()) {
      ASSERT_TRUE(lanes.Pump(ours));
      PeerReads(max_bytes);
    }
    PeerReads(max_bytes);
  }
  std::vector<uint32_t> SeqsRead(uint32_t stream_id) {
    std::vector<uint32_t> seqs;
    for (const Message& m : peer->ReadMessages(0)) {
      if (m.stream_id == stream_id) seqs.push_back(m.seq);
    }
    return seqs;
  }
  EndpointStats Stats() const {
    EndpointStats stats;
    lanes.FillStats(&stats);
    return stats;
  }

  int64_t now_ns = 1000 * kMs;
  int ours = -1;
  int theirs = -1;
  int wakes = 0;
  bool link_up = true;
  RecordingLog recorded;
  SendLanes lanes;
  std::unique_ptr<Peer> peer;
};

// The sum that every frame passed to Send lands in exactly once.
uint64_t Accounted(const EndpointStats& s) {
  return s.frames_out + s.out_evicted + s.out_shed + s.out_filtered + s.out_discarded + s.out_queued;
}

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

// The stall rules, pass by pass at times set by hand. The stall timeout is
// 300 ms; "fill" queues far more than the narrow link holds.
TEST(SendLanes, StallsAreDecidedByTheLanesClock) {
  enum class Do {
    kPump,       // one write pass
    kPeerReads,  // the peer takes what it can, then one write pass
    kShed,       // a bulk, a decimatable and a plain message are sent
    kLinkLost,
  };
  struct Step {
    int64_t at_ms;
    Do action;
    bool stalled_after;
  };
  struct Case {
    const char* name;
    bool fill;
    std::vector<Step> steps;
    uint64_t door_dropped;
    std::vector<std::string> lines;
  };
  const std::string stalled = "kelpo-schema: link stalled (no reader for 300 ms) \u2014 shedding bulk/decimatable\n";
  const std::vector<Case> cases = {
      {"idle is never a stall",
       false,
       {{0, Do::kPump, false}, {600, Do::kPump, false}, {1300, Do::kPump, false}, {1300, Do::kShed, false}},
       0,
       {}},
      {"output stuck past the timeout stalls, told once",
       true,
       {{0, Do::kPump, false},
        {100, Do::kPump, false},
        {300, Do::kPump, false},
        {301, Do::kPump, true},
        {1000, Do::kPump, true}},
       0,
       {stalled}},
      {"a stalled link sheds at the door and recovers when bytes flow",
       true,
       {{0, Do::kPump, false},
        {301, Do::kPump, true},
        {350, Do::kShed, true},
        {400, Do::kPeerReads, false},
        {2000, Do::kPeerReads, false}},
       2,
       {stalled, "kelpo-schema: link recovered (2 frames door-dropped while stalled)\n"}},
      {"a link's death ends a stall silently",
       true,
       {{0, Do::kPump, false}, {301, Do::kPump, true}, {400, Do::kLinkLost, false}, {2000, Do::kPump, false}},
       0,
       {stalled}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench(300 * kMs, /*narrow=*/true);
    const int64_t start_ns = bench.now_ns;
    if (c.fill) {
      for (uint32_t i = 0; i < 20; ++i) bench.lanes.Send(Make(i, false, 1, 4000));
    }
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at_ms);
      bench.now_ns = start_ns + step.at_ms * kMs;
      switch (step.action) {
        case Do::kPump:
          ASSERT_TRUE(bench.lanes.Pump(bench.ours));
          break;
        case Do::kPeerReads:
          bench.PeerReads();
          ASSERT_TRUE(bench.lanes.Pump(bench.ours));
          break;
        case Do::kShed: {
          const int wakes = bench.wakes;
          Message decimatable = Make(1, false, 3, 10);
          decimatable.decimatable = true;
          bench.lanes.Send(Make(1, /*bulk=*/true, 2, 10));
          bench.lanes.Send(decimatable);
          bench.lanes.Send(Make(1, false, 4, 10));  // neither: queued
          // While stalled nobody is woken: nobody reads.
          EXPECT_EQ(bench.wakes - wakes, bench.lanes.Stalled() ? 0 : 3);
          break;
        }
        case Do::kLinkLost:
          bench.lanes.LinkLost();
          break;
      }
      EXPECT_EQ(bench.lanes.Stalled(), step.stalled_after);
    }
    EXPECT_EQ(bench.lanes.DoorDropped(), c.door_dropped);
    EXPECT_EQ(bench.recorded.Lines(), c.lines);
    EXPECT_EQ(bench.Stats().stalls, c.lines.empty() ? 0u : 1u);
  }
}

// A recovery empties the bulk lane; a flush waits for a partly written bulk
// frame, so no frame is cut short, and the link works on after it.
TEST(SendLanes, BulkFlushWaitsForThePartialFrame) {
  Bench bench(kNoStall, /*narrow=*/true);
  for (uint32_t i = 0; i < 4; ++i) bench.lanes.Send(Make(i, /*bulk=*/true, 2, 200000));
  ASSERT_TRUE(bench.lanes.Pump(bench.ours));  // the first frame is under way
  bench.lanes.RequestBulkFlush();
  bench.lanes.Send(Make(7, false, 1, 10));
  bench.WriteEverything(1000);
  EXPECT_EQ(bench.SeqsRead(2), (std::vector<uint32_t>{0}));  // finished whole
  EXPECT_EQ(bench.SeqsRead(1), (std::vector<uint32_t>{7}));
  EXPECT_TRUE(bench.peer->pending().empty());
  EXPECT_EQ(bench.Stats().out_shed, 3u);  // the other bulk frames
  EXPECT_EQ(bench.recorded.Text(), "");
}

// A slow reader sees whole frames, and a priority frame right after the bulk
// frame in flight.
TEST(SendLanes, ASlowReaderSeesWholeFramesPriorityFirst) {
  Bench bench(kNoStall, /*narrow=*/true);
  for (uint32_t i = 0; i < 4; ++i) bench.lanes.Send(Make(i, /*bulk=*/true, 2, 200000));
  ASSERT_TRUE(bench.lanes.Pump(bench.ours));
  bench.lanes.Send(Make(100, false, 1, 10));  // behind a partly written bulk frame
  bench.WriteEverything(700);                 // small reads: a slow reader
  const std::vector<Message> got = bench.peer->ReadMessages(0);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1].stream_id, 1u);
  EXPECT_EQ(bench.SeqsRead(2), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(bench.recorded.Text(), "");  // every byte decoded: nothing cut, nothing interleaved
}

// Stream rules filter before queueing; a rate limit goes by the lanes'
// clock.
TEST(SendLanes, StreamRulesFilterBeforeQueueing) {
  Bench bench;
  bench.link_up = false;  // nothing is pumped: sends stay queued
  auto rules = std::make_shared<std::unordered_map<uint32_t, StreamRule>>();
  (*rules)[1].suppress = true;
  (*rules)[2].min_interval_us = 3600LL * 1000000;  // an hour
  (*rules)[3].min_interval_us = 1000;
  bench.lanes.SetStreamPolicy(rules);
  struct Row {
    uint32_t stream_id;
    bool bulk;
    int64_t after_us;  // the clock moves on by this much first
    bool queued;
  };
  const std::vector<Row> rows = {
      {1, false, 0, false},   {1, true, 0, false},   // suppressed, bulk too
      {2, false, 0, true},    {2, false, 0, false},  // within the interval
      {2, true, 0, true},                            // bulk is exempt
      {3, false, 0, true},    {3, false, 999, false}, {3, false, 1, true},
      {4, false, 0, true},                           // no rule
  };
  uint32_t seq = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "stream " << row.stream_id << " seq " << seq);
    bench.now_ns += row.after_us * 1000;
    const uint64_t before = bench.lanes.UnsentBytes();
    bench.lanes.Send(Make(seq++, row.bulk, row.stream_id));
    EXPECT_EQ(bench.lanes.UnsentBytes() > before, row.queued);
  }
  bench.lanes.SetStreamPolicy(nullptr);
  const uint64_t before = bench.lanes.UnsentBytes();
  bench.lanes.Send(Make(seq++, false, 1));
  EXPECT_GT(bench.lanes.UnsentBytes(), before);
  EXPECT_EQ(bench.Stats().out_filtered, 4u);
  EXPECT_EQ(bench.Stats().out_queued, 6u);
}

TEST(SendLanes, AMessageSentTwiceIsEncodedOnce) {
  Bench bench;
  const Message m = Make(5, false, 5, 100);
  bench.lanes.Send(m);
  const auto cache = m.framed_cache;
  ASSERT_NE(cache, nullptr);
  bench.lanes.Send(m);
  EXPECT_EQ(m.framed_cache, cache);
  EXPECT_EQ(cache.use_count(), 4);  // the message, two queue entries, this test
  bench.WriteEverything();
  EXPECT_EQ(bench.SeqsRead(5), (std::vector<uint32_t>{5, 5}));
}

TEST(SendLanes, EveryFrameSentIsCountedOnceAsWrittenOrEvicted) {
  Bench bench(kNoStall, /*narrow=*/true);
  constexpr uint32_t kSent = 2000;  // far more than the priority lane holds
  for (uint32_t i = 0; i < kSent; ++i) bench.lanes.Send(Make(i, false, 1, 200));
  bench.WriteEverything();
  const EndpointStats stats = bench.Stats();
  // Written means handed to the link: the peer reads those frames, and no more.
  EXPECT_EQ(stats.frames_out, bench.peer->ReadMessages(0).size());
  EXPECT_EQ(stats.bytes_out, bench.peer->bytes());
  EXPECT_GT(stats.out_evicted, 0u);
  EXPECT_EQ(stats.out_queued, 0u);
  EXPECT_EQ(Accounted(stats), kSent);
  bench.lanes.TellLosses();
  EXPECT_EQ(bench.recorded.Text(),
            "kelpo-schema: send lanes full: dropped " + std::to_string(stats.out_evicted) +
                " frames unsent (the link takes them slower than they are sent)\n");
}

// The drain's idle time goes by the lanes' clock, from the later of the mark
// and the last write.
TEST(SendLanes, TheDrainIsOverWhenTheFramesLeftOrTheLinkWentIdle) {
  const auto at_once = SteadyClock::time_point::min();
  const std::chrono::milliseconds idle(50);
  {
    SCOPED_TRACE("nothing queued");
    Bench bench;
    EXPECT_TRUE(bench.lanes.WaitDrained(bench.lanes.MarkSent(), idle, at_once));
  }
  {
    SCOPED_TRACE("the link is down");
    Bench bench;
    bench.lanes.Send(Make(1));
    bench.link_up = false;
    EXPECT_TRUE(bench.lanes.WaitDrained(bench.lanes.MarkSent(), idle, at_once));
  }
  struct Row {
    bool pump_at_20ms;  // a write pass moves bytes 20 ms after the mark
    int64_t at_ms;
    bool drained;
  };
  const std::vector<Row> rows = {
      {false, 0, false}, {false, 49, false}, {false, 50, true},
      {true, 50, false}, {true, 69, false},  {true, 70, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "pumped " << row.pump_at_20ms << " at " << row.at_ms << " ms");
    Bench bench(kNoStall, /*narrow=*/true);
    for (uint32_t i = 0; i < 20; ++i) bench.lanes.Send(Make(i, false, 1, 4000));  // more than the link holds
    const int64_t start_ns = bench.now_ns;
    const SendLanes::SendMark mark = bench.lanes.MarkSent();
    if (row.pump_at_20ms) {
      bench.now_ns = start_ns + 20 * kMs;
      ASSERT_TRUE(bench.lanes.Pump(bench.ours));
      EXPECT_EQ(bench.lanes.LastWriteNs(), bench.now_ns);
    }
    bench.now_ns = start_ns + row.at_ms * kMs;
    EXPECT_EQ(bench.lanes.WaitDrained(mark, idle, at_once), row.drained);
  }
}

TEST(SendLanes, SendersWaitForRoomAndForTheirFramesWritten) {
  using Result = SendLanes::FlushResult;
  const auto at_once = SteadyClock::time_point::min();
  Bench bench;
  const Message next = Make(999);
  for (uint32_t i = 0; i < SendLanes::kPriorityLaneFrames; ++i) bench.lanes.Send(Make(i));
  EXPECT_FALSE(bench.lanes.WaitForRoom(next, at_once));
  const SendLanes::SendMark mark = bench.lanes.MarkSent();
  EXPECT_EQ(bench.lanes.WaitWritten(mark, at_once), Result::kPending);
  ASSERT_TRUE(bench.lanes.Pump(bench.ours));
  EXPECT_TRUE(bench.lanes.WaitForRoom(next, at_once));
  bench.WriteEverything();
  EXPECT_EQ(bench.lanes.WaitWritten(mark, at_once), Result::kWritten);

  // Frames lost since a mark fail it, written or not.
  const SendLanes::SendMark before_loss = bench.lanes.MarkSent();
  bench.lanes.Send(Make(1000));
  bench.link_up = false;
  bench.lanes.LinkLost();
  EXPECT_EQ(bench.lanes.WaitWritten(before_loss, at_once), Result::kFailed);
  EXPECT_EQ(Accounted(bench.Stats()), SendLanes::kPriorityLaneFrames + 1);
}

}  // namespace
}  // namespace kelpo_schema::transport
