/*
 * Drives the log through timed scenarios on a clock the tests set by hand, so interval edges are
 * hit to the millisecond without sleeping. Two tests are tables: each case gets a fresh Fixture,
 * its steps move the clock and then act on the log or on the recording writer, and the recorded
 * lines are compared in order with the expected ones. The other two check how a single line is
 * shaped and that lines from several threads are all either written or counted.
 */
#include "transport/diagnostic_log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kelpo_schema::transport {
namespace {

// Nanoseconds in a millisecond, so a step at 1000 ms lies exactly kIntervalNs after the start.
constexpr int64_t kMs = 1000000;

// A log on a hand-moved clock whose writer records lines and can be made to
// refuse them, as a full pipe would.
struct Fixture {
  int64_t now_ns = 5 * kMs;  // any start: intervals run from the first line
  bool target_full = false;
  std::vector<std::string> written;
  // Both lambdas read the fixture through `this`, so the members they use are declared before the
  // log and outlive it.
  DiagnosticLog log{[this](std::string_view line) {
                      if (target_full) return false;
                      written.emplace_back(line);
                      return true;
                    },
                    [this] { return now_ns; }};
};

// One step of a scenario: at `at_ms`, either emit `count` lines, tick, or
// set whether the target takes lines.
struct Step {
  // kFull and kDrains only switch the fixture's writer; the log learns of it when its next write
  // is refused or taken.
  enum Kind { kEmit, kTick, kFlush, kFull, kDrains } kind;
  // Counted from the start of the scenario, not from the clock's zero.
  int64_t at_ms;
  int count = 1;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> want;  // "L" stands for any emitted line
  // The expected total of Suppressed(), which does not fall when a summary is written.
  uint64_t suppressed;
};


// Must match the text of WriteSummary byte for byte, newline included.
std::string Summary(int n) { return "kelpo-schema: " + std::to_string(n) + " diagnostics suppressed\n"; }

std::vector<std::string> Lines(int n) { return std::vector<std::string>(n, "L"); }

// Takes `a` by value and appends to that copy, so expected lists can be chained in the order they
// are written.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DiagnosticLogTest, RateLimitScenarios) {
  using S = Step;
  // In the refused summary case, 11 lines at 0 ms leave 1 suppressed. At 1000 ms the first line
  // rolls the interval, but the full target refuses the summary, so the 1 is kept. The 11 new
  // lines all count too, 10 refused by the writer and 1 over the limit, and the tick at 2000 ms
  // reports 12. In the flush case, the line at 30 ms is suppressed because the flush did not renew
  // the quota, hence the second summary of 1.
  const std::vector<Case> cases = {
      {"under the limit", {{S::kEmit, 0, 10}}, Lines(10), 0},
      {"flood then silence: no summary before the interval ends",
       {{S::kEmit, 0, 25}, {S::kTick, 999}},
       Lines(10),
       15},
      {"a tick after the interval writes the summary",
       {{S::kEmit, 0, 25}, {S::kTick, 1000}, {S::kTick, 3000}},
       Lines(10) + std::vector<std::string>{Summary(15)},
       15},
      {"the next line after the interval brings the summary first",
       {{S::kEmit, 0, 12}, {S::kEmit, 1500, 1}},
       Lines(10) + std::vector<std::string>{Summary(2), "L"},
       2},
      {"one summary per interval under a steady flood",
       {{S::kEmit, 0, 200}, {S::kEmit, 1000, 200}, {S::kEmit, 2000, 200}, {S::kTick, 3000}},
       Lines(10) + std::vector<std::string>{Summary(190)} + Lines(10) +
           std::vector<std::string>{Summary(190)} + Lines(10) + std::vector<std::string>{Summary(190)},
       570},
      {"lines the target refuses count as suppressed",
       {{S::kFull, 0}, {S::kEmit, 0, 3}, {S::kDrains, 10}, {S::kEmit, 10, 1}, {S::kTick, 1000}},
       std::vector<std::string>{"L", Summary(3)},
       3},
      {"a refused summary is carried into the next one",
       {{S::kEmit, 0, 11}, {S::kFull, 1000}, {S::kEmit, 1000, 11}, {S::kDrains, 2000}, {S::kTick, 2000}},
       Lines(10) + std::vector<std::string>{Summary(12)},
       12},
      {"a flush reports at once, and only once",
       {{S::kEmit, 0, 13}, {S::kFlush, 10}, {S::kFlush, 20}, {S::kEmit, 30, 1}, {S::kTick, 1000}},
       Lines(10) + std::vector<std::string>{Summary(3), Summary(1)},
       4},
      {"a quiet interval writes no summary",
       {{S::kEmit, 0, 5}, {S::kTick, 1000}, {S::kEmit, 1200, 5}},
       Lines(10),
       0},
  };
  for (const Case& c : cases) {
    Fixture f;
    const int64_t start = f.now_ns;
    for (const Step& step : c.steps) {
      // The clock moves before the step acts, and all lines of one kEmit step share the same
      // instant.
      f.now_ns = start + step.at_ms * kMs;
      switch (step.kind) {
        case S::kEmit:
          for (int i = 0; i < step.count; ++i) f.log.Emit("L");
          break;
        case S::kTick:
          f.log.Tick();
          break;
        case S::kFlush:
          f.log.Flush();
          break;
        case S::kFull:
          f.target_full = true;
          break;
        case S::kDrains:
          f.target_full = false;
          break;
      }
    }
    // Plain lines lose their newline to match Lines(); summaries keep theirs and are compared with
    // it.
    for (std::string& line : f.written) {
      if (line == "L\n") line = "L";
    }
    EXPECT_EQ(f.written, c.want) << c.name;
    EXPECT_EQ(f.log.Suppressed(), c.suppressed) << c.name;
  }
}

TEST(DiagnosticLogTest, LinesEndInOneNewlineAndStayShortOfPipeBuf) {
  Fixture f;
  f.log.Emit("kelpo-schema: already ended\n");
  f.log.Emitf("kelpo-schema: COBS decode failed (%zu bytes)", size_t{12});
  // Far over the limit: 255 characters are kept and the newline makes the 256th byte.
  f.log.Emit(std::string(10000, 'x'));
  ASSERT_EQ(f.written.size(), 3u);
  EXPECT_EQ(f.written[0], "kelpo-schema: already ended\n");
  EXPECT_EQ(f.written[1], "kelpo-schema: COBS decode failed (12 bytes)\n");
  EXPECT_EQ(f.written[2].size(), DiagnosticLog::kMaxLineBytes);
  EXPECT_EQ(f.written[2].back(), '\n');
}

TEST(DiagnosticLogTest, ConcurrentEmittersLoseNothingUncounted) {
  std::atomic<int> written{0};
  // The clock stands still at 0, so the first interval never ends: no quota is renewed and no
  // summary is written to disturb the count. Of 4 x 1000 lines, 10 are written and 3990
  // suppressed.
  DiagnosticLog log([&](std::string_view) { return ++written, true; }, [] { return int64_t{0}; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) log.Emit("kelpo-schema: x");
    });
  }
  // Both totals are final only once every emitter has finished.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(written.load(), DiagnosticLog::kLinesPerInterval);
  EXPECT_EQ(log.Suppressed(), 4000u - DiagnosticLog::kLinesPerInterval);
}

// A tally told through a flood: the first loss at once, then at most a line
// per interval with the count since the line before, the rest by Tick or
// Flush; a refused line's count goes with the next one. The lines add up.
TEST(DiagnosticLogTest, TallyScenarios) {
  struct Count {
    enum Kind { kCount, kTick, kFlush, kFull, kDrains } kind;
    int64_t at_ms;
    // Read by kCount steps only.
    uint64_t n = 0;
  };
  struct TallyCase {
    const char* name;
    std::vector<Count> steps;
    std::vector<std::string> want;
  };
  using C = Count;
  // The expected tally line, built from the same two texts that are given to AddTally below.
  const auto told = [](uint64_t n) { return "lost " + std::to_string(n) + " frames\n"; };
  // In the case spanning intervals, 1 is told at 0 ms and the 2 at 400 ms wait. At 1100 ms the 3
  // join them and 5 are told, which starts the tally's next interval there, so the 4 from 1200 ms
  // are told at 2100 ms, exactly 1000 ms later. In the refused case the 3 stay untold and no
  // interval has begun, so the 1 at 10 ms brings out all 4 at once.
  const std::vector<TallyCase> cases = {
      {"one loss: told at once", {{C::kCount, 0, 7}}, {told(7)}},
      {"a flood: the first at once, the rest once the interval ends",
       {{C::kCount, 0, 1}, {C::kCount, 10, 5}, {C::kCount, 500, 5}, {C::kTick, 999}, {C::kTick, 1000}},
       {told(1), told(10)}},
      {"a flood spanning intervals: a line per interval",
       {{C::kCount, 0, 1}, {C::kCount, 400, 2}, {C::kCount, 1100, 3}, {C::kCount, 1200, 4}, {C::kTick, 2100}},
       {told(1), told(5), told(4)}},
      {"the rest at Flush, interval or not", {{C::kCount, 0, 1}, {C::kCount, 10, 2}, {C::kFlush, 20}},
       {told(1), told(2)}},
      {"a refused line: its count goes with the next",
       {{C::kFull, 0}, {C::kCount, 0, 3}, {C::kDrains, 5}, {C::kCount, 10, 1}},
       {told(4)}},
      {"past the line limit: still told",
       {{C::kCount, 0, 1}, {C::kCount, 1000, 1}}, {told(1), told(1)}},
  };
  for (const TallyCase& c : cases) {
    Fixture f;
    const size_t tally = f.log.AddTally("lost ", " frames");
    for (int i = 0; i < DiagnosticLog::kLinesPerInterval; ++i) f.log.Emit("L");  // the limit is spent
    // The lines that spent the quota were all written; dropping them leaves only what the steps
    // produce.
    f.written.clear();
    const int64_t start = f.now_ns;
    for (const Count& step : c.steps) {
      f.now_ns = start + step.at_ms * kMs;
      switch (step.kind) {
        case Count::kCount:
          f.log.Count(tally, step.n);
          break;
        case Count::kTick:
          f.log.Tick();
          break;
        case Count::kFlush:
          f.log.Flush();
          break;
        case Count::kFull:
          f.target_full = true;
          break;
        case Count::kDrains:
          f.target_full = false;
          break;
      }
    }
    std::vector<std::string> tallied;
    for (const std::string& line : f.written) {
      // A search from position 0 matches only at the beginning, so this keeps the tally lines and
      // passes over any other.
      if (line.rfind("lost ", 0) == 0) tallied.push_back(line);
    }
    EXPECT_EQ(tallied, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelpo_schema::transport
