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
  // One notification per arming: the watcher re-arms when it has looked.
  if (watch_armed_.exchange(false)) {
    waiters_.fetch_sub(1);
    watch_.Signal();
  }
}

int ProgressSignal::WatchFd() {
  (void)watch_.Open();
  return watch_.read_fd();
}

bool ProgressSignal::ArmWatch() {
  if (WatchFd() < 0) return false;
  // Emptied before arming: a notification that comes after this is kept.
  watch_.Drain();
  // Registered as a waiter after the flag is set, so a Notify that counts
  // this waiter also finds the flag (and one that does not is ordered before
  // the registration, so the watcher's own test sees its change).
  if (!watch_armed_.exchange(true)) waiters_.fetch_add(1);
  return true;
}

}  // namespace kelpo_schema::transport
