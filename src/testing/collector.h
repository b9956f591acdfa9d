// Test helpers for threaded transport tests: a message collector that the
// I/O thread fills, and a peer that decodes what an endpoint writes.
#ifndef KELPO_TESTING_COLLECTOR_H_
#define KELPO_TESTING_COLLECTOR_H_

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <vector>

#include "codec/message.h"
#include "transport/endpoint.h"
#include "transport/link.h"
#include "transport/stream_deframer.h"
#include "transport/thread_annotations.h"

namespace kelpo_schema::testing {

using wire::Message;

// Generous: only a broken build waits this long.
inline constexpr auto kPatience = std::chrono::seconds(30);

// Collects messages from an endpoint's handler; waits for them with a bound.
class Collector {
 public:
  std::function<void(Message, transport::Endpoint*)> Handler() {
    return [this](Message m, transport::Endpoint*) {
      transport::MutexLock lock(mutex_);
      messages_.push_back(std::move(m));
      cond_.notify_all();
    };
  }

  // Waits until at least `n` messages arrived; returns them all.
  std::vector<Message> WaitFor(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    transport::MutexLock lock(mutex_);
    while (messages_.size() < n) {
      if (lock.WaitUntil(cond_, deadline) == std::cv_status::timeout) break;
    }
    return messages_;
  }

  size_t Count() {
    transport::MutexLock lock(mutex_);
    return messages_.size();
  }

 private:
  transport::Mutex mutex_;
  std::condition_variable cond_;
  std::vector<Message> messages_ KELPO_GUARDED_BY(mutex_);
};

// Reads from the far end of a link and decodes with the endpoint's own
// deframer, counting the bytes it saw.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}

  // Reads until `n` messages have been decoded or patience runs out; at most
  // `max_bytes` bytes per read.
  std::vector<Message> ReadMessages(size_t n, size_t max_bytes = 1 << 16) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (messages_.size() < n && std::chrono::steady_clock::now() < deadline) {
      if (ReadOnce(max_bytes, 100) < 0) break;
    }
    return messages_;
  }

  // One read after waiting up to `wait_ms`: bytes read, 0 if none, -1 on EOF.
  ssize_t ReadOnce(size_t max_bytes, int wait_ms) {
    pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, wait_ms) <= 0) return 0;
    std::vector<uint8_t> buf(max_bytes);
    const ssize_t n = transport::ReadSome(fd_, buf.data(), buf.size());
    if (n <= 0) return n;
    bytes_ += static_cast<size_t>(n);
    for (Message& m : deframer_.Feed(buf.data(), static_cast<size_t>(n))) {
      messages_.push_back(std::move(m));
    }
    return n;
  }

  size_t bytes() const { return bytes_; }
  const std::vector<uint8_t>& pending() const { return deframer_.pending(); }

 private:
  const int fd_;
  transport::StreamDeframer deframer_;
  std::vector<Message> messages_;
  size_t bytes_ = 0;
};

}  // namespace kelpo_schema::testing

#endif  // KELPO_TESTING_COLLECTOR_H_
