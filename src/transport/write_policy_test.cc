/*
 * Runs the admission-and-eviction routine over plain integers that act as their own sizes, so the
 * expected queues can be worked out by hand. A table drives the first test: each row gives a
 * policy, a starting queue and a newcomer, and the loop checks the verdict, the surviving elements
 * and the byte total. A second test covers arithmetic at the top of the 64-bit range.
 */
#include "transport/write_policy.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace kelpo_schema::transport {
namespace {

// Elements are their own sizes.
uint64_t Size(const uint64_t& element) { return element; }

struct BoundCase {
  std::string name;
  WritePolicy policy;
  std::deque<uint64_t> queue;
  uint64_t incoming;
  bool admitted;
  // Survivors only: the newcomer is absent even when admitted, because ApplyDropBound leaves
  // adding it to the caller.
  std::deque<uint64_t> after;
};

WritePolicy Policy(OverflowMode mode, uint64_t max_frames, uint64_t max_bytes = kUnboundedBytes,
                   uint64_t large = 0) {
  WritePolicy p;
  p.overflow = mode;
  p.max_frames = max_frames;
  p.max_bytes = max_bytes;
  p.large_frame_bytes = large;
  return p;
}

TEST(ApplyDropBound, EvictsOrRefusesAsThePolicySays) {
  using M = OverflowMode;
  // In the row with budget 25, the total of 520 falls to 320, then 20 as 200 and 300 go; 20 + 10
  // is still over, so the oldest 10 goes too.
  const BoundCase cases[] = {
      {"drop oldest below bound", Policy(M::kDropOldest, 3), {1, 2}, 9, true, {1, 2}},
      {"drop oldest at bound", Policy(M::kDropOldest, 3), {1, 2, 3}, 9, true, {2, 3}},
      {"drop oldest bound 0", Policy(M::kDropOldest, 0), {1, 2, 3}, 9, true, {}},
      {"drop oldest ignores bytes", Policy(M::kDropOldest, 9, 1), {5, 5}, 9, true, {5, 5}},
      {"reject below bound", Policy(M::kRejectNew, 3), {1, 2}, 9, true, {1, 2}},
      {"reject at bound", Policy(M::kRejectNew, 2), {1, 2}, 9, false, {1, 2}},
      {"reject bound 0 refuses on empty", Policy(M::kRejectNew, 0), {}, 9, false, {}},
      {"budget fits", Policy(M::kByteBudget, 0, 100), {40, 40}, 20, true, {40, 40}},
      {"budget evicts oldest", Policy(M::kByteBudget, 0, 100), {40, 40}, 40, true, {40}},
      {"budget admits oversize alone", Policy(M::kByteBudget, 0, 100), {40, 40}, 150, true, {}},
      {"budget ignores frames", Policy(M::kByteBudget, 1, 100), {1, 1, 1}, 1, true, {1, 1, 1}},
      {"large first", Policy(M::kByteBudget, 0, 520, 100), {10, 200, 10, 300}, 1, true,
       {10, 10, 300}},
      {"large, oldest large first, then small", Policy(M::kByteBudget, 0, 25, 100),
       {10, 200, 10, 300}, 10, true, {10}},
      {"large with drop oldest", Policy(M::kDropOldest, 4, kUnboundedBytes, 100), {10, 200, 10, 300},
       1, true, {10, 10, 300}},
      {"nothing large: oldest goes", Policy(M::kDropOldest, 3, kUnboundedBytes, 100), {10, 20, 30},
       1, true, {20, 30}},
  };
  for (const BoundCase& c : cases) {
    // A working copy, since ApplyDropBound erases in place and c.queue stays the reference for the
    // no-loss check.
    std::deque<uint64_t> queue = c.queue;
    uint64_t bytes = 0;
    for (uint64_t e : queue) bytes += e;
    // Fitting without loss is exactly: admitted, and nothing evicted.
    EXPECT_EQ(FitsWithoutLoss(c.policy, queue.size(), bytes, c.incoming), c.admitted && c.after == c.queue)
        << c.name;
    EXPECT_EQ(ApplyDropBound(c.policy, queue, bytes, c.incoming, Size), c.admitted) << c.name;
    EXPECT_EQ(queue, c.after) << c.name;
    // Recounted from the expected survivors, so an eviction that failed to adjust the running
    // total would show up here.
    uint64_t want_bytes = 0;
    for (uint64_t e : c.after) want_bytes += e;
    EXPECT_EQ(bytes, want_bytes) << c.name;
  }
}

// A plain sum of 5 and the largest uint64_t would wrap to 4 and seem to fit.
TEST(ApplyDropBound, UnboundedBudgetNeverWrapsAround) {
  std::deque<uint64_t> queue = {5};
  uint64_t bytes = 5;
  EXPECT_TRUE(ApplyDropBound(Policy(OverflowMode::kByteBudget, 0), queue, bytes, kUnboundedBytes, Size));
  EXPECT_EQ(queue, std::deque<uint64_t>{});  // 5 plus the newcomer is over the budget
}

}  // namespace
}  // namespace kelpo_schema::transport
