// MessageInbox: the bounded hand-off of received messages from the I/O
// thread to consumers that collect them in batches.
//
// Thread-safe: Push, PopBatch and Close serialise on one mutex, which is held
// only while messages move; wake-ups are signalled after it is released.
// Several consumers may wait at once, and each message goes to exactly one.
// Every message the policy gives up is counted in Dropped.
//
// Under kDropOldest the inbox bounds both the count (max_frames) and the
// payload bytes (max_bytes) of what waits, evicting the oldest messages for
// either bound: a peer of large frames must not make an unread inbox hold
// max_frames of them.
//
// ReadyFd offers a descriptor for event loops: readable while messages wait
// or once the inbox is closed, so that a waiter also learns of the end.
//
// A producer that can wait (a replay) uses PushFitting instead of Push: it
// gives up nothing, and the room listener tells it when to push again.
#ifndef KELPO_TRANSPORT_MESSAGE_INBOX_H_
#define KELPO_TRANSPORT_MESSAGE_INBOX_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "codec/message.h"
#include "transport/batch_queue.h"
#include "transport/thread_annotations.h"
#include "transport/wake_fd.h"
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
  // hands over everything one pass read at once. A batch that fits whole is
  // taken in at once (by swapping storage when nothing waits), not message
  // by message. `messages` is left empty, with room for as many again.
  void PushBatch(std::vector<Message>& messages);

  // Moves messages[first], messages[first + 1], ... into the inbox in order
  // for as long as each fits under the bound with nothing given up (the
  // first into an empty inbox always fits); returns the index of the first
  // message left. Nothing is ever counted in Dropped. When it leaves some,
  // the room listener runs once the inbox has room again for half its bound.
  size_t PushFitting(std::vector<Message>& messages, size_t first);

  // Runs on a consumer's thread, outside the lock, when a PushFitting that
  // left messages can push again. It must not block or call back into the
  // inbox. Replaces any earlier listener.
  void SetRoomListener(std::function<void()> on_room);

  // Up to `max_frames` (0: all) of the oldest messages, oldest first. While
  // the inbox is empty and open, waits up to `timeout_ms` for the first one;
  // timeout_ms <= 0 never waits. Empty on time-out, or when closed and empty.
  // Taking everything takes the queue's storage whole.
  std::vector<Message> PopBatch(int32_t timeout_ms, uint64_t max_frames);

  // Returns messages a consumer took but could not hand on (its caller was
  // interrupted) to the front of the queue, in their order, ahead of any
  // that arrived since. The bound is not applied here: the next Push applies
  // it again, and the returned messages, being the oldest, go first.
  void PutBack(std::vector<Message>&& messages);

  // Closes and releases every waiting consumer. Messages still queued, and
  // any pushed later, are returned by later PopBatch calls.
  void Close();
  // Undoes Close: consumers wait for messages again, and the ready
  // descriptor turns readable only while messages wait. For an owner that
  // starts its producer again after stopping it.
  void Reopen();

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // True from Close until Reopen.
  bool Closed();
  // True when closed with nothing queued: PopBatch will never return a
  // message again unless one is pushed after the Close.
  bool Exhausted();

  // A descriptor that is readable exactly while messages wait or the inbox
  // is closed; made on the first call (an inbox nobody watches makes no
  // system calls for it), -1 if it cannot be made. Owned by the inbox.
  int ReadyFd();

 private:
  static uint64_t SizeOf(const Message& m) { return m.payload.size(); }
  // Admits one message under the policy and counts what it gives up.
  void AdmitLocked(Message&& message) KELPO_REQUIRES(mutex_);
  // `count` more messages of `bytes` in all join, one by one, with nothing
  // given up.
  bool FitsLocked(uint64_t count, uint64_t bytes) const KELPO_REQUIRES(mutex_);
  // A producer waiting for room may push again: half the bound is free.
  bool HalfFreeLocked() const KELPO_REQUIRES(mutex_);
  // After messages left: the listener to run, if a producer waits for room.
  std::function<void()> RoomFreedLocked() KELPO_REQUIRES(mutex_);
  // Brings the ready descriptor in line with the queue; mutex_ held. The
  // calls cannot block, and making them under the lock keeps the descriptor
  // exact: a waiter woken by it never finds the news already stale.
  void UpdateReadyLocked() KELPO_REQUIRES(mutex_);

  Mutex mutex_;
  std::condition_variable cond_;
  const WritePolicy policy_;
  BatchQueue<Message> queue_ KELPO_GUARDED_BY(mutex_);  // oldest first
  uint64_t queued_bytes_ KELPO_GUARDED_BY(mutex_) = 0;
  bool closed_ KELPO_GUARDED_BY(mutex_) = false;
  WakeFd ready_ KELPO_GUARDED_BY(mutex_);  // opened by ReadyFd
  bool ready_signalled_ KELPO_GUARDED_BY(mutex_) = false;
  std::function<void()> on_room_ KELPO_GUARDED_BY(mutex_);
  bool waiting_for_room_ KELPO_GUARDED_BY(mutex_) = false;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_MESSAGE_INBOX_H_
