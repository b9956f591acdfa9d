#include "transport/progress_signal.h"

namespace kelpo_schema::transport {

void ProgressSignal::Notify() {
  // The change this announces must be visible before the registry is read:
  // a waiter that registers later then sees the change in its own test.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_relaxed) == 0) return;
  {
    // Under the lock, so that a waiter between its generation check and its
    // sleep is asleep by the time of the notification.
    MutexLock lock(mutex_);
    generation_.fetch_add(1);
  }
  cond_.notify_all();
}

}  // namespace kelpo_schema::transport
