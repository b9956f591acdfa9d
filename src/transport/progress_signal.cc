#include "transport/progress_signal.h"

namespace kelpo_schema::transport {

void ProgressSignal::Notify() {
  // The change this announces must be visible before the registry is read:
  // a waiter that registers later then sees the change in its own test. A
  // read-modify-write orders both ways against the waiter's registration
  // (and, unlike a bare fence, ThreadSanitizer understands it).
  if (waiters_.fetch_add(0) == 0) return;
  {
    // Under the lock, so that a waiter between its generation check and its
    // sleep is asleep by the time of the notification.
    MutexLock lock(mutex_);
    generation_.fetch_add(1);
  }
  cond_.notify_all();
}

}  // namespace kelpo_schema::transport
