/*
 * Checks StallClock with hand-picked times, so nothing here sleeps or depends on the real clock.
 * The first test replays a table of write passes through Observe and compares the Change each one
 * returns; the second stalls a clock and checks what Reset leaves behind.
 */
#include "transport/stall_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelpo_schema::transport {
namespace {

using Change = StallClock::Change;

constexpr Change kNone = Change::kNone;
constexpr Change kStalled = Change::kStalled;
constexpr Change kRecovered = Change::kRecovered;

TEST(StallClock, DecidesStallAndRecoveryFromWritePasses) {
  struct Pass {
    int64_t now_ns;
    bool wrote;
    bool pending;
    Change want;
  };
  struct Scenario {
    std::string name;
    std::vector<Pass> passes;
  };
  // All times are measured against the timeout of 100. In "written bytes recover" the write at 300
  // starts a new wait: 400 is exactly 100 later and gives kNone, 401 gives kStalled again.
  const Scenario scenarios[] = {
      {"idle is never a stall", {{0, false, false, kNone}, {10000, false, false, kNone}}},
      {"the clock starts at the first stuck pass",
       {{5000, false, true, kNone}, {5100, false, true, kNone}, {5101, false, true, kStalled}}},
      {"exactly the timeout is not yet a stall",
       {{0, true, true, kNone}, {100, false, true, kNone}, {101, false, true, kStalled}}},
      {"a stall is reported once",
       {{0, false, true, kNone}, {200, false, true, kStalled}, {900, false, true, kNone}}},
      {"written bytes recover",
       {{0, false, true, kNone}, {200, false, true, kStalled}, {300, true, true, kRecovered},
        {350, false, true, kNone}, {400, false, true, kNone}, {401, false, true, kStalled}}},
      {"an emptied queue without writing does not recover",
       {{0, false, true, kNone}, {200, false, true, kStalled}, {300, false, false, kNone},
        {400, true, false, kRecovered}}},
      {"progress restarts the wait",
       {{0, false, true, kNone}, {90, true, true, kNone}, {180, false, true, kNone},
        {191, false, true, kStalled}}},
  };
  for (const Scenario& s : scenarios) {
    // A new clock for each scenario, because a pass is judged by what earlier passes left behind.
    StallClock clock(/*timeout_ns=*/100);
    for (size_t i = 0; i < s.passes.size(); ++i) {
      const Pass& p = s.passes[i];
      EXPECT_EQ(clock.Observe(p.now_ns, p.wrote, p.pending), p.want) << s.name << ", pass " << i;
    }
  }
}

TEST(StallClock, ResetEndsAStallSilentlyAndStopsTheClock) {
  StallClock clock(100);
  clock.Observe(0, false, true);
  // Stops the test if no stall was reached, since the checks after Reset would then prove nothing.
  ASSERT_EQ(clock.Observe(200, false, true), kStalled);
  clock.Reset();
  EXPECT_FALSE(clock.stalled());
  EXPECT_EQ(clock.Observe(1000, true, true), kNone);  // no recovery after a reset
  clock.Reset();
  EXPECT_EQ(clock.Observe(5000, false, true), kNone);  // the clock starts again here
  EXPECT_EQ(clock.Observe(5100, false, true), kNone);
  EXPECT_EQ(clock.Observe(5101, false, true), kStalled);
  EXPECT_TRUE(clock.stalled());
}

}  // namespace
}  // namespace kelpo_schema::transport
