#include "transport/progress_signal.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

namespace kelpo_schema::transport {
namespace {

using std::chrono::milliseconds;

TEST(ProgressSignal, AWaiterWakesOnTheChangeNotAtItsDeadline) {
  ProgressSignal signal;
  std::atomic<int> value{0};
  std::thread changer([&] {
    for (int i = 1; i <= 200; ++i) {
      value.store(i);
      signal.Notify();
    }
  });
  const auto start = SteadyClock::now();
  // Each wait needs a notification after its test; none may be missed.
  for (int want = 1; want <= 200; want += 37) {
    EXPECT_TRUE(signal.WaitUntil(SteadyClock::now() + std::chrono::seconds(30), [&] { return value.load() >= want; }));
  }
  changer.join();
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(20));
}

TEST(ProgressSignal, ReturnsFalseAtTheDeadlineAndNotifyWithoutWaitersIsHarmless) {
  ProgressSignal signal;
  signal.Notify();
  const auto start = SteadyClock::now();
  EXPECT_FALSE(signal.WaitUntil(start + milliseconds(30), [] { return false; }));
  EXPECT_GE(SteadyClock::now() - start, milliseconds(30));
  EXPECT_TRUE(signal.WaitUntil(start, [] { return true; }));  // tested even past the deadline
}

bool Readable(int fd, int timeout_ms = 0) {
  pollfd entry = {fd, POLLIN, 0};
  return poll(&entry, 1, timeout_ms) == 1 && (entry.revents & POLLIN);
}

TEST(ProgressSignal, AnArmedWatchTurnsReadableOnceAndNotifyWithoutOneWritesNothing) {
  ProgressSignal signal;
  const int fd = signal.WatchFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(signal.WatchFd(), fd);  // one descriptor for the signal's life
  signal.Notify();
  EXPECT_FALSE(Readable(fd));  // nobody armed it
  ASSERT_TRUE(signal.ArmWatch());
  EXPECT_FALSE(Readable(fd));
  signal.Notify();
  EXPECT_TRUE(Readable(fd));
  ASSERT_TRUE(signal.ArmWatch());  // empties it and arms again
  EXPECT_FALSE(Readable(fd));
  signal.Notify();
  signal.Notify();
  ASSERT_TRUE(signal.ArmWatch());
  EXPECT_FALSE(Readable(fd));  // the second Notify found it disarmed
}

TEST(ProgressSignal, AWatcherThatArmsThenTestsNeverMissesAChange) {
  ProgressSignal signal;
  std::atomic<int> value{0};
  constexpr int kLast = 20000;
  std::thread changer([&] {
    for (int i = 1; i <= kLast; ++i) {
      value.store(i);
      signal.Notify();
    }
  });
  // As an event loop waits: arm, test, then wait for the descriptor. A missed
  // notification would leave it waiting out its (long) poll here.
  const auto start = SteadyClock::now();
  int seen = 0;
  while (seen < kLast) {
    ASSERT_TRUE(signal.ArmWatch());
    seen = value.load();
    if (seen < kLast) {
      ASSERT_TRUE(Readable(signal.WatchFd(), 30000));
    }
  }
  changer.join();
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace kelpo_schema::transport
