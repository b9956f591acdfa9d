/*
 * Moves one Reader between three phases under a single mutex. A start takes it from stopped to
 * started, a claim from started to stopping, and EndStop back to stopped. Both attempts pass
 * through NoOtherStopLocked first, so if they then see kStopping, the calling thread is itself the
 * stopper.
 */
#include "reader_lifecycle.h"

#include <chrono>
#include <stdexcept>

namespace creader {

// The comma operator puts the fork handler in place before the generation is read.
ReaderLifecycle::ReaderLifecycle() : fork_generation_((InstallForkHandler(), ForkGeneration())) {}

ReaderLifecycle::Outcome ReaderLifecycle::TryStart(int slice_ms, const std::function<void()>& start) {
  MutexLock lock(mutex_);
  if (!NoOtherStopLocked(lock, slice_ms)) return Outcome::kWaiting;
  if (phase_ == Phase::kStopping) {
    throw std::runtime_error(
        "start() called while this thread is stopping the Reader (from a signal handler?); "
        "call it once stop() has returned");
  }
  if (phase_ == Phase::kStarted) return Outcome::kNothing;
  phase_ = Phase::kStarted;  // stays set if `start` throws
  started_ = true;
  start();
  return Outcome::kDone;
}

ReaderLifecycle::Outcome ReaderLifecycle::TryClaimStop(int slice_ms) {
  MutexLock lock(mutex_);
  if (!NoOtherStopLocked(lock, slice_ms)) return Outcome::kWaiting;
  if (phase_ != Phase::kStarted) return Outcome::kNothing;
  phase_ = Phase::kStopping;
  stopper_ = std::this_thread::get_id();
  return Outcome::kDone;
}

void ReaderLifecycle::EndStop() {
  {
    MutexLock lock(mutex_);
    phase_ = Phase::kStopped;
    started_ = false;
  }
  stop_ended_.notify_all();
}

bool ReaderLifecycle::NoOtherStopLocked(MutexLock& lock, int slice_ms) {
  const std::thread::id self = std::this_thread::get_id();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(slice_ms);
  while (phase_ == Phase::kStopping && stopper_ != self) {
    // The phase is tested once more on time-out, since the stop may have ended just as the
    // deadline passed.
    if (lock.WaitUntil(stop_ended_, deadline) == std::cv_status::timeout) {
      return phase_ != Phase::kStopping || stopper_ == self;
    }
  }
  return true;
}

}  // namespace creader
