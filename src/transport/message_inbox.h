// MessageInbox: the bounded hand-off of received messages from the I/O
// thread to consumers that collect them in batches.
//
// Thread-safe: Push, PopBatch and Close serialise on one mutex, which is held
// only while messages move; wake-ups are signalled after it is released.
// Several consumers may wait at once, and each message goes to exactly one.
// Every message the policy gives up is counted in Dropped.
#ifndef KELPO_TRANSPORT_MESSAGE_INBOX_H_
#define KELPO_TRANSPORT_MESSAGE_INBOX_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "codec/message.h"
#include "transport/thread_annotations.h"
#include "transport/write_policy.h"

namespace kelpo_schema::transport {

using wire::Message;

class MessageInbox {
 public:
  // Uses overflow, max_frames, max_bytes and large_frame_bytes of `policy`;
  // nothing ages out of an inbox.
  explicit MessageInbox(WritePolicy policy);
  MessageInbox(const MessageInbox&) = delete;
  MessageInbox& operator=(const MessageInbox&) = delete;

  // Admits one message under the policy; wakes a consumer if the inbox was
  // empty. Behaves the same before and after Close.
  void Push(Message&& message);

  // Push of each message in order, with the same bound and count per
  // message, under one lock and with at most one wake-up: the I/O thread
  // hands over everything one pass read at once. The messages are moved out;
  // the vector keeps its capacity for reuse.
  void PushBatch(std::vector<Message>& messages);

  // Up to `max_frames` (0: all) of the oldest messages, oldest first. While
  // the inbox is empty and open, waits up to `timeout_ms` for the first one;
  // timeout_ms <= 0 never waits. Empty on time-out, or when closed and empty.
  std::vector<Message> PopBatch(int32_t timeout_ms, uint64_t max_frames);

  // Closes for good and releases every waiting consumer. Messages still
  // queued, and any pushed later, are returned by later PopBatch calls.
  void Close();

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  static uint64_t SizeOf(const Message& m) { return m.payload.size(); }
  // Admits one message under the policy and counts what it gives up.
  void AdmitLocked(Message&& message) KELPO_REQUIRES(mutex_);

  Mutex mutex_;
  std::condition_variable cond_;
  const WritePolicy policy_;
  std::deque<Message> queue_ KELPO_GUARDED_BY(mutex_);  // oldest first
  uint64_t queued_bytes_ KELPO_GUARDED_BY(mutex_) = 0;
  bool closed_ KELPO_GUARDED_BY(mutex_) = false;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_MESSAGE_INBOX_H_
