#include "transport/message_inbox.h"

#include <chrono>
#include <utility>

namespace kelpo_schema::transport {

namespace {

// The byte bound that kDropOldest adds to its count bound, if any.
WritePolicy ByteBoundOf(const WritePolicy& policy) {
  WritePolicy bytes = policy;
  bytes.overflow = OverflowMode::kByteBudget;
  return bytes;
}

}  // namespace

MessageInbox::MessageInbox(WritePolicy policy) : policy_(policy) {}

void MessageInbox::AdmitLocked(Message&& message) {
  const size_t before = queue_.size();
  const uint64_t size = SizeOf(message);
  if (!ApplyDropBound(policy_, queue_, queued_bytes_, size, SizeOf)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (policy_.overflow == OverflowMode::kDropOldest && policy_.max_bytes != kUnboundedBytes) {
    (void)ApplyDropBound(ByteBoundOf(policy_), queue_, queued_bytes_, size, SizeOf);
  }
  if (const size_t evicted = before - queue_.size()) {
    dropped_.fetch_add(evicted, std::memory_order_relaxed);
  }
  queue_.push_back(std::move(message));
  queued_bytes_ += size;
}

void MessageInbox::Push(Message&& message) {
  bool was_empty;
  bool now_empty;
  {
    MutexLock lock(mutex_);
    was_empty = queue_.empty();
    AdmitLocked(std::move(message));
    now_empty = queue_.empty();
    UpdateReadyLocked();
  }
  // Consumers wait only on an empty inbox, so only that step needs a wake-up;
  // a burst costs one.
  if (was_empty && !now_empty) cond_.notify_one();
}

void MessageInbox::PushBatch(std::vector<Message>& messages) {
  if (messages.empty()) return;
  const size_t count = messages.size();
  uint64_t bytes = 0;
  for (const Message& m : messages) bytes += SizeOf(m);
  bool was_empty;
  bool now_empty;
  {
    MutexLock lock(mutex_);
    was_empty = queue_.empty();
    if (FitsLocked(count, bytes)) {
      queue_.AppendRun(messages);
      queued_bytes_ += bytes;
    } else {
      for (Message& m : messages) AdmitLocked(std::move(m));
    }
    now_empty = queue_.empty();
    UpdateReadyLocked();
  }
  messages.clear();
  // Storage handed over with the batch is made again once, here, rather than
  // grown message by message through the next pass.
  messages.reserve(count);
  if (was_empty && !now_empty) cond_.notify_one();
}

size_t MessageInbox::PushFitting(std::vector<Message>& messages, size_t first) {
  size_t next = first;
  bool was_empty;
  bool now_empty;
  {
    MutexLock lock(mutex_);
    was_empty = queue_.empty();
    while (next < messages.size() && (queue_.empty() || FitsLocked(1, SizeOf(messages[next])))) {
      queued_bytes_ += SizeOf(messages[next]);
      queue_.push_back(std::move(messages[next++]));
    }
    waiting_for_room_ = next < messages.size();
    now_empty = queue_.empty();
    UpdateReadyLocked();
  }
  if (was_empty && !now_empty) cond_.notify_one();
  return next;
}

void MessageInbox::SetRoomListener(std::function<void()> on_room) {
  MutexLock lock(mutex_);
  on_room_ = std::move(on_room);
}

bool MessageInbox::FitsLocked(uint64_t count, uint64_t bytes) const {
  // Admission only gets harder as messages go in, so if the last one fits
  // once all the others are in, every one of them fitted. It is checked with
  // all the bytes as its own: never looser than the truth.
  const uint64_t before = queue_.size() + count - 1;
  if (!FitsWithoutLoss(policy_, before, queued_bytes_, bytes)) return false;
  return policy_.overflow != OverflowMode::kDropOldest || policy_.max_bytes == kUnboundedBytes ||
         FitsWithoutLoss(ByteBoundOf(policy_), before, queued_bytes_, bytes);
}

bool MessageInbox::HalfFreeLocked() const {
  if (queue_.empty()) return true;
  const bool frames_free = policy_.overflow == OverflowMode::kByteBudget || queue_.size() <= policy_.max_frames / 2;
  const bool bytes_free = policy_.overflow == OverflowMode::kRejectNew || policy_.max_bytes == kUnboundedBytes ||
                          queued_bytes_ <= policy_.max_bytes / 2;
  return frames_free && bytes_free;
}

std::function<void()> MessageInbox::RoomFreedLocked() {
  // Half the bound, not one message: a producer woken for every message
  // taken would cost a wake-up per frame.
  if (!waiting_for_room_ || !HalfFreeLocked()) return nullptr;
  waiting_for_room_ = false;
  return on_room_;
}

std::vector<Message> MessageInbox::PopBatch(int32_t timeout_ms, uint64_t max_frames) {
  std::vector<Message> taken;
  bool more_left;
  std::function<void()> on_room;
  {
    MutexLock lock(mutex_);
    if (queue_.empty() && !closed_ && timeout_ms > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      while (queue_.empty() && !closed_) {
        if (lock.WaitUntil(cond_, deadline) == std::cv_status::timeout) break;
      }
    }
    if (max_frames == 0 || queue_.size() <= max_frames) {
      taken = queue_.TakeFront(0);
      queued_bytes_ = 0;
    } else {
      taken = queue_.TakeFront(max_frames);
      for (const Message& m : taken) queued_bytes_ -= SizeOf(m);
    }
    more_left = !queue_.empty();
    UpdateReadyLocked();
    on_room = RoomFreedLocked();
  }
  // A push onto a non-empty inbox wakes nobody, so a consumer that leaves
  // messages behind passes the wake-up on to the next waiter; otherwise that
  // waiter would sleep through its whole time-out beside waiting messages.
  if (more_left) cond_.notify_one();
  if (on_room) on_room();
  return taken;
}

void MessageInbox::PutBack(std::vector<Message>&& messages) {
  if (messages.empty()) return;
  uint64_t bytes = 0;
  for (const Message& m : messages) bytes += SizeOf(m);
  bool was_empty;
  {
    MutexLock lock(mutex_);
    was_empty = queue_.empty();
    queued_bytes_ += bytes;
    queue_.PrependRun(std::move(messages));
    UpdateReadyLocked();
  }
  if (was_empty) cond_.notify_one();
}

void MessageInbox::Close() {
  {
    MutexLock lock(mutex_);
    closed_ = true;
    UpdateReadyLocked();
  }
  cond_.notify_all();
}

void MessageInbox::Reopen() {
  MutexLock lock(mutex_);
  closed_ = false;
  UpdateReadyLocked();
}

bool MessageInbox::Closed() {
  MutexLock lock(mutex_);
  return closed_;
}

bool MessageInbox::Exhausted() {
  MutexLock lock(mutex_);
  return closed_ && queue_.empty();
}

int MessageInbox::ReadyFd() {
  MutexLock lock(mutex_);
  if (ready_.read_fd() < 0) {
    if (!ready_.Open()) return -1;
    ready_signalled_ = false;
    UpdateReadyLocked();
  }
  return ready_.read_fd();
}

void MessageInbox::UpdateReadyLocked() {
  if (ready_.read_fd() < 0) return;
  const bool ready = closed_ || !queue_.empty();
  if (ready == ready_signalled_) return;
  if (ready) {
    ready_.Signal();
  } else {
    ready_.Drain();
  }
  ready_signalled_ = ready;
}

}  // namespace kelpo_schema::transport
