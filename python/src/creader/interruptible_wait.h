// WaitInterruptibly: native waits on behalf of Python that still honour
// Ctrl-C.
//
// A thread waiting with the interpreter lock released cannot run Python's
// signal handlers, so a plain wait would sit out its whole time-out before a
// KeyboardInterrupt could surface. Here the wait runs in slices of at most
// kSignalCheckMs; between slices, with the lock held again, pending handlers
// run, and an exception they raise ends the wait. An attempt that takes
// anything (frames from an inbox, say) must report success: the exception is
// thrown only after attempts that took nothing, so nothing is lost to it.
// The lock is taken back as WithoutInterpreterLock does, so a daemon thread
// waiting here lets the interpreter exit.
#ifndef CREADER_INTERRUPTIBLE_WAIT_H_
#define CREADER_INTERRUPTIBLE_WAIT_H_

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "interpreter_exit.h"

namespace creader {

// A slice this short keeps a KeyboardInterrupt within about 100 ms even on a
// loaded machine, while costing a waiting thread only 20 wake-ups a second.
inline constexpr int kSignalCheckMs = 50;
// A time-out that never runs out.
inline constexpr int64_t kNoTimeLimit = -1;

// Calls `attempt(slice_ms)` with the interpreter lock released until it
// returns true (then true) or `timeout_ms` has passed (then false). Each
// slice_ms is at most kSignalCheckMs and never reaches past the deadline;
// timeout_ms 0 makes exactly one attempt with slice_ms 0, kNoTimeLimit makes
// attempts until one succeeds. Between attempts, with the lock held, runs
// `between()` (work that must not wait for the end of a long wait) and then
// the signal handlers. Throws pybind11::error_already_set with whatever a
// handler raised. The caller holds the interpreter lock.
template <typename Attempt, typename Between>
bool WaitInterruptibly(int64_t timeout_ms, Attempt&& attempt, Between&& between) {
  using SteadyClock = std::chrono::steady_clock;
  const bool limited = timeout_ms != kNoTimeLimit;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
  for (;;) {
    int slice_ms = kSignalCheckMs;
    if (limited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      slice_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kSignalCheckMs));
    }
    const bool done = WithoutInterpreterLock([&] { return attempt(slice_ms); });
    if (done) return true;
    if (limited && SteadyClock::now() >= deadline) return false;
    between();
    // Only the main thread runs handlers; elsewhere this returns 0 at once.
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  }
}

template <typename Attempt>
bool WaitInterruptibly(int64_t timeout_ms, Attempt&& attempt) {
  return WaitInterruptibly(timeout_ms, std::forward<Attempt>(attempt), [] {});
}

}  // namespace creader

#endif  // CREADER_INTERRUPTIBLE_WAIT_H_
