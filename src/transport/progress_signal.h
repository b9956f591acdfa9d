// ProgressSignal: lets threads wait for what an I/O thread does, without the
// I/O thread paying for waiters that are not there.
//
// The I/O thread changes its state (atomics, or data under their own locks),
// then calls Notify; a waiter passes a predicate over that state. Notify
// costs one atomic read-modify-write while nobody waits. A waiter registers and
// reads the generation before it tests the predicate, and sleeps only while
// the generation is unchanged, so a change made between its test and its
// sleep is never missed. The predicate runs without this signal's lock, so
// it may take other locks.
//
// An event loop cannot sleep in WaitUntil; it watches a descriptor instead.
// ArmWatch makes the next Notify write to WatchFd() once (an armed watch
// counts as a waiter, so Notify stays one atomic operation while nobody
// watches). The watcher arms, then tests its predicate, and only then waits
// for the descriptor: the same order as WaitUntil, so no change is missed.
//
// Thread-safe: any number of waiters, any number of notifiers. One thread at
// a time arms the watch (the descriptor is drained there).
#ifndef KELPO_TRANSPORT_PROGRESS_SIGNAL_H_
#define KELPO_TRANSPORT_PROGRESS_SIGNAL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "transport/steady_clock.h"
#include "transport/thread_annotations.h"
#include "transport/wake_fd.h"

namespace kelpo_schema::transport {

class ProgressSignal {
 public:
  ProgressSignal() = default;
  ProgressSignal(const ProgressSignal&) = delete;
  ProgressSignal& operator=(const ProgressSignal&) = delete;

  // Wakes every waiter to test its predicate again, and fires an armed watch.
  void Notify();

  // Returns true as soon as `done()` holds, false if it still does not at
  // `deadline`.
  template <typename Done>
  bool WaitUntil(SteadyClock::time_point deadline, Done done) {
    waiters_.fetch_add(1);
    bool result;
    for (;;) {
      const uint64_t seen = generation_.load();
      if ((result = done()) || SteadyClock::now() >= deadline) break;
      MutexLock lock(mutex_);
      while (generation_.load() == seen) {
        if (lock.WaitUntil(cond_, deadline) == std::cv_status::timeout) break;
      }
    }
    waiters_.fetch_sub(1);
    return result;
  }

  // A descriptor that turns readable when an armed watch fires; made on first
  // use. -1 if it cannot be made. Owned by the signal.
  int WatchFd();
  // Empties WatchFd() and arms the watch: the next Notify makes it readable.
  // Arming an armed watch only empties the descriptor. False (and nothing
  // armed) if the descriptor cannot be made.
  bool ArmWatch();

 private:
  Mutex mutex_;
  std::condition_variable cond_;
  std::atomic<int> waiters_{0};
  std::atomic<uint64_t> generation_{0};
  // Made and drained by the watching thread; written by Notify only after it
  // has won watch_armed_, which the watcher sets after making it.
  WakeFd watch_;
  std::atomic<bool> watch_armed_{false};
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_PROGRESS_SIGNAL_H_
