/*
 * Drives StallDetector through write passes at invented times and checks the Change that comes
 * back. Scenarios in a table cover stalling and recovery; a separate test covers Reset. The order
 * of passes matters, because each one is compared with the progress time left by those before it.
 */
#include "transport/stall_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelpo_schema::transport {
namespace {

using Change = StallDetector::Change;

constexpr Change kNone = Change::kNone;
constexpr Change kStalled = Change::kStalled;
constexpr Change kRecovered = Change::kRecovered;

TEST(StallDetector, DecidesStallAndRecoveryFromWritePasses) {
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
  // In "progress restarts the wait" the write at 90 moves the progress time there: 180 is only 90
  // later and gives kNone, while 191 is 101 later and gives kStalled.
  const Scenario scenarios[] = {
      {"idle is never a stall", {{0, false, false, kNone}, {10000, false, false, kNone}}},
      {"timing starts at the first stuck pass",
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
    StallDetector detector(/*timeout_ns=*/100);
    for (size_t i = 0; i < s.passes.size(); ++i) {
      const Pass& p = s.passes[i];
      // The scenario name and pass index identify the failing row, and EXPECT lets the remaining
      // passes run.
      EXPECT_EQ(detector.Observe(p.now_ns, p.wrote, p.pending), p.want) << s.name << ", pass " << i;
    }
  }
}

TEST(StallDetector, ResetEndsAStallSilentlyAndStopsTheClock) {
  StallDetector detector(100);
  detector.Observe(0, false, true);
  ASSERT_EQ(detector.Observe(200, false, true), kStalled);
  detector.Reset();
  EXPECT_FALSE(detector.stalled());
  EXPECT_EQ(detector.Observe(1000, true, true), kNone);  // no recovery after a reset
  // The write at 1000 set the detector running again. Without this second reset the pass at 5000
  // would be 4000 past that progress and report kStalled at once.
  detector.Reset();
  EXPECT_EQ(detector.Observe(5000, false, true), kNone);  // timing starts again here
  EXPECT_EQ(detector.Observe(5100, false, true), kNone);
  EXPECT_EQ(detector.Observe(5101, false, true), kStalled);
  EXPECT_TRUE(detector.stalled());
}

}  // namespace
}  // namespace kelpo_schema::transport
