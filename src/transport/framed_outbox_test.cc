/*
 * Drives FramedOutbox on a single thread, with a clock set by hand and a writer that follows a
 * script, so that ageing, short writes and errors happen at chosen points. The tests compare the
 * bytes the writer took and the slices it was offered with the outbox's own counters. Most build a
 * policy, enqueue small frames, call Drain a set number of times and then check; two tables run
 * the same steps over many policies. Threads are not exercised here.
 */
#include "transport/framed_outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelpo_schema::transport {
namespace {

// A write function that takes what its script says, call by call, and
// records what it was offered and what it took.
class ScriptedWriter {
 public:
  // Once the script runs out, each further call takes all it is offered, so an empty script is a
  // writer that never blocks.
  explicit ScriptedWriter(std::vector<int64_t> script = {}) : script_(std::move(script)) {}

  // The function holds a pointer to this writer, which must outlive it. The script position lives
  // in the writer, so calling Fn() afresh for each Drain carries on where the last call stopped.
  FramedOutbox::WriteFn Fn() {
    return [this](const uint8_t* data, size_t len) -> int64_t {
      offered.emplace_back(reinterpret_cast<const char*>(data), len);
      int64_t take = static_cast<int64_t>(len);
      // Caps the scripted number at what was offered: 100 against 7 bytes takes 7. A negative
      // entry passes through as a hard error.
      if (call_ < script_.size()) take = std::min<int64_t>(script_[call_], take);
      ++call_;
      // The test on take keeps -1 from being cast to a huge size_t length.
      if (take > 0) written.append(reinterpret_cast<const char*>(data), static_cast<size_t>(take));
      return take;
    };
  }

  std::vector<std::string> offered;
  std::string written;

 private:
  std::vector<int64_t> script_;
  size_t call_ = 0;
};

FramedBytes Bytes(const std::string& s) {
  return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end());
}

// Sets only the mode and the batching; every other field keeps its default until a test changes
// it.
WritePolicy Policy(OverflowMode mode, WriteBatching batching = WriteBatching::kPerFrame) {
  WritePolicy p;
  p.overflow = mode;
  p.batching = batching;
  return p;
}

// Its function reads `now` through a pointer at each call, so a test can move time after building
// the outbox, and the clock must outlive that outbox.
struct FakeClock {
  int64_t now = 0;
  NowUsFn Fn() { return [this] { return now; }; }
};

TEST(FramedOutbox, CountsEvictionsAndRefusals) {
  FakeClock clock;
  WritePolicy drop = Policy(OverflowMode::kDropOldest);
  drop.max_frames = 3;
  FramedOutbox dropping(drop, clock.Fn());
  // Five frames meet a bound of three: "a" and "b" are evicted, yet every Enqueue succeeds,
  // because dropping the oldest makes room for the new one.
  for (char c = 'a'; c <= 'e'; ++c) EXPECT_TRUE(dropping.Enqueue(Bytes(std::string(1, c)), false));
  EXPECT_EQ(dropping.QueuedFrames(), 3u);
  EXPECT_EQ(dropping.Dropped(), 2u);
  ScriptedWriter writer;
  while (dropping.QueuedFrames() > 0) ASSERT_TRUE(dropping.Drain(writer.Fn()));
  EXPECT_EQ(writer.written, "cde");

  // Here the queue is kept and the newcomer refused, so "a" and "b" remain as the 2 unsent bytes
  // and only "c" counts as dropped.
  WritePolicy reject = Policy(OverflowMode::kRejectNew);
  reject.max_frames = 2;
  FramedOutbox rejecting(reject, clock.Fn());
  EXPECT_TRUE(rejecting.Enqueue(Bytes("a"), false));
  EXPECT_TRUE(rejecting.Enqueue(Bytes("b"), false));
  EXPECT_FALSE(rejecting.Enqueue(Bytes("c"), false));
  EXPECT_FALSE(rejecting.Enqueue(nullptr, false));  // refused, not counted
  EXPECT_EQ(rejecting.Dropped(), 1u);
  EXPECT_EQ(rejecting.UnsentBytes(), 2u);

  WritePolicy budget = Policy(OverflowMode::kByteBudget);
  budget.max_bytes = 100;
  FramedOutbox budgeted(budget, clock.Fn());
  // The third frame would bring the total to 120 bytes against 100, so the oldest goes and 80
  // remain.
  for (int i = 0; i < 3; ++i) budgeted.Enqueue(Bytes(std::string(40, 'x')), false);
  EXPECT_EQ(budgeted.UnsentBytes(), 80u);
  EXPECT_EQ(budgeted.Dropped(), 1u);
  // A frame larger than the whole budget is still queued, after both 40-byte frames are evicted: 1
  // + 2 = 3 dropped.
  budgeted.Enqueue(Bytes(std::string(150, 'y')), false);
  EXPECT_EQ(budgeted.QueuedFrames(), 1u);
  EXPECT_EQ(budgeted.Dropped(), 3u);
}

TEST(FramedOutbox, PartialWritesFinishTheFrameFirst) {
  FakeClock clock;
  FramedOutbox outbox(Policy(OverflowMode::kDropOldest), clock.Fn());
  outbox.Enqueue(Bytes("0123456789"), false);
  outbox.Enqueue(Bytes("next"), false);
  // Take 3 bytes, block once, then take whatever is offered.
  ScriptedWriter writer({3, 0, 100, 100});

  ASSERT_TRUE(outbox.Drain(writer.Fn()));
  EXPECT_TRUE(outbox.HasPartialFrame());
  // 7 bytes are left of the frame in flight, and 4 are still queued.
  EXPECT_EQ(outbox.UnsentBytes(), 7u + 4u);
  ASSERT_TRUE(outbox.Drain(writer.Fn()));  // would block: offset unchanged
  EXPECT_EQ(outbox.UnsentBytes(), 11u);
  ASSERT_TRUE(outbox.Drain(writer.Fn()));  // the rest, and a frame boundary
  EXPECT_FALSE(outbox.HasPartialFrame());
  // Completing the first frame ended that step, so "next" has not been touched yet.
  EXPECT_EQ(outbox.QueuedFrames(), 1u);
  ASSERT_TRUE(outbox.Drain(writer.Fn()));
  // The second "3456789" is the retry after the blocked call, offered from the same offset.
  EXPECT_EQ(writer.offered,
            (std::vector<std::string>{"0123456789", "3456789", "3456789", "next"}));
  EXPECT_EQ(writer.written, "0123456789next");
}

TEST(FramedOutbox, WriteErrorLeavesEverythingAsItWas) {
  FakeClock clock;
  FramedOutbox outbox(Policy(OverflowMode::kDropOldest), clock.Fn());
  outbox.Enqueue(Bytes("0123456789"), false);
  ScriptedWriter writer({4, -1});
  ASSERT_TRUE(outbox.Drain(writer.Fn()));
  // The error moves no offset: 10 - 4 = 6 bytes stay in flight, and the outbox does not discard
  // them by itself.
  EXPECT_FALSE(outbox.Drain(writer.Fn()));
  EXPECT_EQ(outbox.UnsentBytes(), 6u);
  EXPECT_TRUE(outbox.HasPartialFrame());
}

TEST(FramedOutbox, CoalescesQueuedFramesIntoOneWrite) {
  FakeClock clock;
  FramedOutbox outbox(Policy(OverflowMode::kDropOldest, WriteBatching::kCoalesce), clock.Fn());
  // Keeping a reference here holds the buffer alive after the outbox lets go of it, so the
  // pointers can still be compared.
  const FramedBytes single = Bytes("solo");
  outbox.Enqueue(single, false);
  std::vector<const uint8_t*> pointers;
  auto write = [&](const uint8_t* data, size_t len) -> int64_t {
    pointers.push_back(data);
    return static_cast<int64_t>(len);
  };
  ASSERT_TRUE(outbox.Drain(write));
  EXPECT_EQ(pointers.back(), single->data());  // one frame is never copied

  for (const char* s : {"a", "bb", "ccc"}) outbox.Enqueue(Bytes(s), false);
  ScriptedWriter writer;
  ASSERT_TRUE(outbox.Drain(writer.Fn()));
  // One offer of 6 bytes, in queue order, shows that the three frames were joined before the
  // write.
  EXPECT_EQ(writer.offered, std::vector<std::string>{"abbccc"});
  EXPECT_EQ(outbox.UnsentBytes(), 0u);
  EXPECT_EQ(outbox.QueuedFrames(), 0u);
}

TEST(FramedOutbox, AgesOutOnlyUnderByteBudget) {
  struct Case {
    std::string name;
    OverflowMode mode;
    int64_t age;
    bool no_expire;
    uint64_t large_frame_bytes;
    size_t size;
    bool aged_out;
  };
  // Every case has a limit of 1000, even in the modes that never age, so there it is the mode
  // alone that keeps the old frame.
  const Case cases[] = {
      {"exactly at the limit", OverflowMode::kByteBudget, 1000, false, 0, 10, false},
      {"one past it", OverflowMode::kByteBudget, 1001, false, 0, 10, true},
      {"no_expire", OverflowMode::kByteBudget, 5000, true, 0, 10, false},
      {"small under large_frame_bytes", OverflowMode::kByteBudget, 5000, false, 100, 10, false},
      {"large at large_frame_bytes", OverflowMode::kByteBudget, 5000, false, 100, 100, true},
      {"drop oldest never ages", OverflowMode::kDropOldest, 5000, false, 0, 10, false},
      {"reject new never ages", OverflowMode::kRejectNew, 5000, false, 0, 10, false},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    WritePolicy policy = Policy(c.mode);
    policy.max_age_us = 1000;
    policy.large_frame_bytes = c.large_frame_bytes;
    FramedOutbox outbox(policy, clock.Fn());
    outbox.Enqueue(Bytes(std::string(c.size, 'o')), c.no_expire);  // the one that may age
    // The second frame is stamped with this later time, so its age is 0 at the Drain and it cannot
    // expire.
    clock.now = c.age;
    outbox.Enqueue(Bytes("new"), false);
    ScriptedWriter writer;
    ASSERT_TRUE(outbox.Drain(writer.Fn()));
    EXPECT_EQ(outbox.Dropped(), c.aged_out ? 1u : 0u) << c.name;
    // A single Drain writes one frame: the old one if it survived, otherwise "new", since ageing
    // runs before the front is chosen.
    EXPECT_EQ(writer.written, c.aged_out ? "new" : std::string(c.size, 'o')) << c.name;
  }
}

TEST(FramedOutbox, ClearDropsPartialFrameUncounted) {
  FakeClock clock;
  FramedOutbox outbox(Policy(OverflowMode::kDropOldest), clock.Fn());
  outbox.Enqueue(Bytes("0123456789"), false);
  outbox.Enqueue(Bytes("queued"), false);
  ScriptedWriter writer({3});
  ASSERT_TRUE(outbox.Drain(writer.Fn()));
  outbox.Clear();
  EXPECT_FALSE(outbox.HasPartialFrame());
  EXPECT_EQ(outbox.QueuedFrames(), 0u);
  EXPECT_EQ(outbox.UnsentBytes(), 0u);
  // Clear counts both frames as discarded, not dropped.
  EXPECT_EQ(outbox.Dropped(), 0u);
  outbox.Enqueue(Bytes("after"), false);
  ASSERT_TRUE(outbox.Drain(writer.Fn()));
  // The 3 bytes already taken cannot be recalled. "after" goes out from its first byte, which
  // shows that the offset was reset.
  EXPECT_EQ(writer.written, "012after");
}

TEST(FramedOutbox, EmptyFramesNeedNoWrite) {
  FakeClock clock;
  FramedOutbox outbox(Policy(OverflowMode::kDropOldest), clock.Fn());
  EXPECT_TRUE(outbox.Enqueue(Bytes(""), false));
  ScriptedWriter writer;
  ASSERT_TRUE(outbox.Drain(writer.Fn()));
  // Drain completes the empty frame without calling the writer.
  EXPECT_TRUE(writer.offered.empty());
  EXPECT_FALSE(outbox.HasPartialFrame());
}

TEST(FramedOutbox, MissingClockThrowsAndLeavesQueue) {
  FramedOutbox outbox(Policy(OverflowMode::kDropOldest), nullptr);
  // A null function yields an empty clock, and calling it throws before the frame is counted or
  // queued.
  EXPECT_THROW(outbox.Enqueue(Bytes("x"), false), std::bad_function_call);
  EXPECT_EQ(outbox.QueuedFrames(), 0u);
}

// Every frame offered is counted once as it leaves (written, dropped,
// discarded) or is still pending; a batch cut short counts the frames it did
// deliver.
TEST(FramedOutbox, CountsEachFrameOnceWhereverItGoes) {
  struct Case {
    const char* name;
    WritePolicy policy;
    std::vector<size_t> sizes;   // enqueued in turn
    std::vector<int64_t> script;  // what the writer takes, call by call
    int drains;
    bool clear_after;
    uint64_t written, written_bytes, dropped, discarded, pending;
  };
  // The bound of 512 is far above three frames, so nothing is evicted in the batch cases.
  const auto coalesce = WritePolicy::DropOldest(512, WriteBatching::kCoalesce);
  // A batch of 4, 5 and 6 bytes has ends at 4, 9 and 15. Taking 7 bytes passes only the first end,
  // so one frame and 4 bytes count as written, not 7; taking 9 passes two ends and leaves one
  // frame pending. In the error case 2 of 4 bytes went out, no frame was completed, and Clear
  // discards both.
  const Case cases[] = {
      {"evicted, nothing written", WritePolicy::DropOldest(3), {4, 4, 4, 4, 4}, {}, 0, false, 0, 0, 2, 0, 3},
      {"refused", WritePolicy::RejectNew(2), {4, 4, 4}, {}, 0, false, 0, 0, 1, 0, 2},
      {"one of three written", WritePolicy::DropOldest(3), {4, 5, 6}, {}, 1, false, 1, 4, 0, 0, 2},
      {"all written per frame", WritePolicy::DropOldest(3), {4, 5, 6}, {}, 3, false, 3, 15, 0, 0, 0},
      {"batch written whole", coalesce, {4, 5, 6}, {}, 1, false, 3, 15, 0, 0, 0},
      {"batch cut after its first frame", coalesce, {4, 5, 6}, {7}, 1, true, 1, 4, 0, 2, 0},
      {"batch partly written, still pending", coalesce, {4, 5, 6}, {9}, 1, false, 2, 9, 0, 0, 1},
      {"write error, then cleared", WritePolicy::DropOldest(9), {4, 5}, {2, -1}, 2, true, 0, 0, 0, 2, 0},
      {"empty frame is written at once", WritePolicy::DropOldest(9), {0, 3}, {}, 1, false, 1, 0, 0, 0, 1},
      {"cleared before any write", WritePolicy::DropOldest(9), {4, 5}, {}, 0, true, 0, 0, 0, 2, 0},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    FramedOutbox outbox(c.policy, clock.Fn());
    for (size_t size : c.sizes) outbox.Enqueue(Bytes(std::string(size, 'x')), false);
    ScriptedWriter writer(c.script);
    // The result is ignored because the error case makes its second Drain return false on purpose.
    for (int i = 0; i < c.drains; ++i) (void)outbox.Drain(writer.Fn());
    if (c.clear_after) {
      EXPECT_EQ(outbox.Clear(), c.discarded) << c.name;
    }
    EXPECT_EQ(outbox.Offered(), c.sizes.size()) << c.name;
    EXPECT_EQ(outbox.WrittenFrames(), c.written) << c.name;
    EXPECT_EQ(outbox.WrittenBytes(), c.written_bytes) << c.name;
    EXPECT_EQ(outbox.Dropped(), c.dropped) << c.name;
    EXPECT_EQ(outbox.Discarded(), c.discarded) << c.name;
    EXPECT_EQ(outbox.PendingFrames(), c.pending) << c.name;
    // Holds in every row, whichever way the frames left.
    EXPECT_EQ(outbox.DepartedFrames() + outbox.PendingFrames(), outbox.Offered()) << c.name;
  }
}

TEST(FramedOutbox, DropInFlightCountsOnlyTheUnwrittenFramesOfTheBatch) {
  FakeClock clock;
  FramedOutbox outbox(WritePolicy::DropOldest(512, WriteBatching::kCoalesce), clock.Fn());
  for (int i = 0; i < 3; ++i) outbox.Enqueue(Bytes("abcd"), false);
  // The joined ends are 4, 8 and 12, so 5 bytes complete one frame and leave the second cut short;
  // it is discarded along with the third.
  ScriptedWriter writer({5});
  ASSERT_TRUE(outbox.Drain(writer.Fn()));  // the first frame and one byte of the second
  // Queued after the batch was formed, so it is not part of the buffer that is dropped.
  outbox.Enqueue(Bytes("next"), false);
  EXPECT_EQ(outbox.DropInFlight(), 2u);
  EXPECT_EQ(outbox.QueuedFrames(), 1u);  // the queue is left alone
  EXPECT_EQ(outbox.WrittenFrames(), 1u);
  EXPECT_EQ(outbox.Discarded(), 2u);
  EXPECT_EQ(outbox.PendingFrames(), 1u);
}

TEST(FramedOutbox, RoomFollowsThePolicy) {
  FakeClock clock;
  FramedOutbox outbox(WritePolicy::DropOldest(2), clock.Fn());
  EXPECT_TRUE(outbox.HasRoomFor(4));
  outbox.Enqueue(Bytes("a"), false);
  outbox.Enqueue(Bytes("b"), false);
  // A third frame would still be accepted by Enqueue, but only by evicting "a", and that does not
  // count as room.
  EXPECT_FALSE(outbox.HasRoomFor(4));
  ScriptedWriter writer;
  ASSERT_TRUE(outbox.Drain(writer.Fn()));  // the frame in flight leaves room
  EXPECT_TRUE(outbox.HasRoomFor(4));
}

}  // namespace
}  // namespace kelpo_schema::transport
