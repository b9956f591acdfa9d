#include "reader_lifecycle.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace creader {
namespace {

using Outcome = ReaderLifecycle::Outcome;

constexpr int kAtOnce = 0;
constexpr int kLong = 60000;  // never reached: the waits below end by themselves

// Start, stop and start again, each step on the test's thread: what each
// attempt does, and whether the Reader counts as started after it.
TEST(ReaderLifecycle, StartsStopsAndRestarts) {
  enum class Do { kStart, kClaimStop, kEndStop };
  struct Step {
    Do action;
    Outcome outcome;  // for kStart and kClaimStop
    bool started_after;
    int starts_after;  // how often the start callback ran
  };
  const std::vector<Step> steps = {
      {Do::kClaimStop, Outcome::kNothing, false, 0},  // never started: nothing to stop
      {Do::kStart, Outcome::kDone, true, 1},
      {Do::kStart, Outcome::kNothing, true, 1},  // already started: the callback is not run again
      {Do::kClaimStop, Outcome::kDone, true, 1},  // stopping counts as started until it ends
      {Do::kClaimStop, Outcome::kNothing, true, 1},  // nested (a signal handler): the outer stop completes it
      {Do::kEndStop, Outcome::kDone, false, 1},
      {Do::kClaimStop, Outcome::kNothing, false, 1},
      {Do::kStart, Outcome::kDone, true, 2},  // restarted
      {Do::kClaimStop, Outcome::kDone, true, 2},
      {Do::kEndStop, Outcome::kDone, false, 2},
  };
  ReaderLifecycle lifecycle;
  int starts = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    switch (step.action) {
      case Do::kStart:
        EXPECT_EQ(lifecycle.TryStart(kAtOnce, [&] { ++starts; }), step.outcome);
        break;
      case Do::kClaimStop:
        EXPECT_EQ(lifecycle.TryClaimStop(kAtOnce), step.outcome);
        break;
      case Do::kEndStop:
        lifecycle.EndStop();
        break;
    }
    EXPECT_EQ(lifecycle.started(), step.started_after);
    EXPECT_EQ(starts, step.starts_after);
  }
}

// A start on the thread that is stopping (a signal handler during the stop's
// waits) is refused: the stop would undo it.
TEST(ReaderLifecycle, AStartOnTheStoppingThreadIsRefused) {
  ReaderLifecycle lifecycle;
  ASSERT_EQ(lifecycle.TryStart(kAtOnce, [] {}), Outcome::kDone);
  ASSERT_EQ(lifecycle.TryClaimStop(kAtOnce), Outcome::kDone);
  bool ran = false;
  EXPECT_THROW(lifecycle.TryStart(kLong, [&] { ran = true; }), std::runtime_error);
  EXPECT_FALSE(ran);
  lifecycle.EndStop();
  EXPECT_EQ(lifecycle.TryStart(kAtOnce, [&] { ran = true; }), Outcome::kDone);
  EXPECT_TRUE(ran);
}

// A start that fails leaves the Reader started, so that a stop cleans up
// what it did.
TEST(ReaderLifecycle, AFailedStartLeavesTheReaderToBeStopped) {
  ReaderLifecycle lifecycle;
  EXPECT_THROW(lifecycle.TryStart(kAtOnce, [] { throw std::system_error(EAGAIN, std::generic_category()); }),
               std::system_error);
  EXPECT_TRUE(lifecycle.started());
  EXPECT_EQ(lifecycle.TryClaimStop(kAtOnce), Outcome::kDone);
  lifecycle.EndStop();
  EXPECT_FALSE(lifecycle.started());
}

// While one thread stops, another's start or stop waits: a slice that ends
// first says so, and a waiting call goes on once the stop has ended.
TEST(ReaderLifecycle, OtherThreadsWaitForAStopToEnd) {
  for (const bool second_is_start : {true, false}) {
    SCOPED_TRACE(second_is_start ? "start" : "stop");
    ReaderLifecycle lifecycle;
    ASSERT_EQ(lifecycle.TryStart(kAtOnce, [] {}), Outcome::kDone);
    ASSERT_EQ(lifecycle.TryClaimStop(kAtOnce), Outcome::kDone);
    const auto attempt = [&](int slice_ms) {
      return second_is_start ? lifecycle.TryStart(slice_ms, [] {}) : lifecycle.TryClaimStop(slice_ms);
    };

    Outcome at_once = Outcome::kDone;
    std::thread([&] { at_once = attempt(kAtOnce); }).join();
    EXPECT_EQ(at_once, Outcome::kWaiting);

    Outcome waited = Outcome::kWaiting;
    std::thread other([&] { waited = attempt(kLong); });
    lifecycle.EndStop();  // before or after the other thread began to wait: either way it goes on
    other.join();
    // A start then starts; a stop finds the Reader stopped.
    EXPECT_EQ(waited, second_is_start ? Outcome::kDone : Outcome::kNothing);
    EXPECT_EQ(lifecycle.started(), second_is_start);
  }
}

// In a forked child the Reader is inherited: its I/O thread and locks are
// the parent's.
TEST(ReaderLifecycle, AForkedChildSeesItInherited) {
  ReaderLifecycle lifecycle;
  ASSERT_EQ(lifecycle.TryStart(kAtOnce, [] {}), Outcome::kDone);
  EXPECT_FALSE(lifecycle.Inherited());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(lifecycle.Inherited() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(lifecycle.Inherited());
  ReaderLifecycle made_after;
  EXPECT_FALSE(made_after.Inherited());
}

}  // namespace
}  // namespace creader
