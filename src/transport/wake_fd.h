// WakeFd: the wake-up channel of an I/O thread that sleeps in poll().
//
// Any thread may Signal; at most one wake-up is outstanding at a time, so
// busy senders cost no system call per message. The I/O thread polls
// read_fd(), calls Drain when it is readable, and only then looks for work,
// so work queued before a Signal is always seen.
#ifndef KELPO_TRANSPORT_WAKE_FD_H_
#define KELPO_TRANSPORT_WAKE_FD_H_

#include <atomic>
#include <cstdint>

#include "transport/link.h"

namespace kelpo_schema::transport {

class WakeFd {
 public:
  WakeFd() = default;
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  ~WakeFd() = default;

  // Creates the channel unless it is open already: a non-blocking,
  // close-on-exec eventfd on Linux, a pipe elsewhere. False if it could not
  // be created.
  bool Open();

  // One write unless a wake-up is already pending; nothing while closed.
  void Signal();
  // Empties the channel and re-arms Signal. One draining thread at a time:
  // the I/O thread, or whoever holds the owner's lock.
  void Drain();

  int read_fd() const { return read_end_.get(); }
  // Wake-up writes made so far: what busy senders cost in system calls.
  uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }

 private:
  UniqueFd read_end_;
  UniqueFd write_end_;  // none when read_end_ is an eventfd, which is both
  std::atomic<bool> pending_{false};
  std::atomic<uint64_t> writes_{0};
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_WAKE_FD_H_
