#include "transport/progress_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelpo_schema::transport {
namespace {

using std::chrono::milliseconds;
using Clock = ProgressSignal::Clock;

TEST(ProgressSignal, AWaiterWakesOnTheChangeNotAtItsDeadline) {
  ProgressSignal signal;
  std::atomic<int> value{0};
  std::thread changer([&] {
    for (int i = 1; i <= 200; ++i) {
      value.store(i);
      signal.Notify();
    }
  });
  const auto start = Clock::now();
  // Each wait needs a notification after its test; none may be missed.
  for (int want = 1; want <= 200; want += 37) {
    EXPECT_TRUE(signal.WaitUntil(Clock::now() + std::chrono::seconds(30), [&] { return value.load() >= want; }));
  }
  changer.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST(ProgressSignal, ReturnsFalseAtTheDeadlineAndNotifyWithoutWaitersIsHarmless) {
  ProgressSignal signal;
  signal.Notify();
  const auto start = Clock::now();
  EXPECT_FALSE(signal.WaitUntil(start + milliseconds(30), [] { return false; }));
  EXPECT_GE(Clock::now() - start, milliseconds(30));
  EXPECT_TRUE(signal.WaitUntil(start, [] { return true; }));  // tested even past the deadline
}

}  // namespace
}  // namespace kelpo_schema::transport
