// ReaderLifecycle: where a Reader is in its life (stopped, started, being
// stopped), which thread may change that, and whether the Reader was
// inherited across fork().
//
// A stop lasts while one thread writes out what was sent and joins the I/O
// thread, and other threads wait for it to end before they start or stop.
// The thread that is stopping may be called into again (a signal handler runs
// on it during the stop's waits): a nested stop returns at once, since the
// outer one completes it, and a nested start is refused, since the outer stop
// would undo it.
//
// Every wait here is one slice of at most `slice_ms`, so that the binding can
// run signal handlers between slices; the lock is held only to change the
// phase and never while the caller waits for anything else. Nothing here
// knows Python.
//
// Threads: any.
#ifndef CREADER_READER_LIFECYCLE_H_
#define CREADER_READER_LIFECYCLE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>

#include "fork_guard.h"
#include "transport/thread_annotations.h"

namespace creader {

class ReaderLifecycle {
 public:
  enum class Outcome {
    kDone,     // the start or the claimed stop is this call's
    kNothing,  // already started, or nothing to stop (stopped, or stopping further up this thread)
    kWaiting,  // another thread is stopping: the slice ended first; try again
  };

  ReaderLifecycle();
  ReaderLifecycle(const ReaderLifecycle&) = delete;
  ReaderLifecycle& operator=(const ReaderLifecycle&) = delete;

  // One attempt to start: once no other thread is stopping, and if stopped,
  // marks the Reader started and runs `start` under the lock, so that no
  // stop can come between. If `start` throws, the Reader stays started (a
  // stop then cleans up) and the exception propagates. Throws
  // std::runtime_error when this thread is stopping the Reader.
  Outcome TryStart(int slice_ms, const std::function<void()>& start);

  // One attempt to claim a stop: once no other thread is stopping, and if
  // started, this thread is now stopping the Reader and must call EndStop
  // (ClaimedStop does) however it leaves.
  Outcome TryClaimStop(int slice_ms);
  // Ends the stop this thread claimed: the Reader is stopped, and threads
  // waiting for the stop go on.
  void EndStop();

  // Ends a claimed stop when it goes out of scope.
  class ClaimedStop {
   public:
    explicit ClaimedStop(ReaderLifecycle& lifecycle) : lifecycle_(lifecycle) {}
    ClaimedStop(const ClaimedStop&) = delete;
    ClaimedStop& operator=(const ClaimedStop&) = delete;
    ~ClaimedStop() { lifecycle_.EndStop(); }

   private:
    ReaderLifecycle& lifecycle_;
  };

  // Not stopped (started, or being stopped); any thread, lock-free.
  bool started() const { return started_.load(); }
  // Made in a parent process and inherited across fork(): its I/O thread
  // and its locks stay in the parent, so it must not be used, stopped or
  // torn down here.
  bool Inherited() const { return ForkGeneration() != fork_generation_; }

 private:
  using Mutex = kelpo_schema::transport::Mutex;
  using MutexLock = kelpo_schema::transport::MutexLock;

  enum class Phase { kStopped, kStarted, kStopping };

  // With mutex_ held: waits up to `slice_ms` while another thread is
  // stopping; true once none is. A stop further up this thread does not
  // count: waiting for it would never end.
  bool NoOtherStopLocked(MutexLock& lock, int slice_ms) KELPO_REQUIRES(mutex_);

  const uint64_t fork_generation_;
  Mutex mutex_;
  Phase phase_ KELPO_GUARDED_BY(mutex_) = Phase::kStopped;
  std::thread::id stopper_ KELPO_GUARDED_BY(mutex_);  // while kStopping
  std::condition_variable stop_ended_;                // with mutex_
  std::atomic<bool> started_{false};                  // phase_ is not kStopped
};

}  // namespace creader

#endif  // CREADER_READER_LIFECYCLE_H_
