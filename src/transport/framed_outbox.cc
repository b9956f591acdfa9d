/*
 * Carries encoded frames from producers on many threads to the one thread that writes them.
 * Enqueue stamps a frame, lets the policy make room and appends it under the mutex; Drain takes
 * the front frame, or the whole queue joined into one buffer, out under the same mutex and writes
 * it after release. The buffer in flight, its offset and its frame ends have no lock, and whoever
 * installs or releases the buffer resets them together.
 */
#include "transport/framed_outbox.h"

#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

namespace kelpo_schema::transport {

FramedOutbox::FramedOutbox(WritePolicy policy, NowUsFn clock)
    : policy_(policy), clock_(std::move(clock)) {}

int64_t FramedOutbox::SteadyNowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now().time_since_epoch()).count();
}

bool FramedOutbox::Enqueue(FramedBytes bytes, bool no_expire) {
  if (!bytes) return false;
  const int64_t now = clock_();  // throws bad_function_call without a clock
  const uint64_t size = bytes->size();

  MutexLock lock(mutex_);
  offered_.fetch_add(1);
  const size_t before = queue_.size();
  if (!ApplyDropBound(policy_, queue_, queued_bytes_, size, SizeOf)) {
    dropped_.fetch_add(1);
    return false;
  }
  // ApplyDropBound erases from the queue itself, so the shrinkage is the number evicted: three
  // queued before and two after means one dropped.
  if (const size_t evicted = before - queue_.size()) dropped_.fetch_add(evicted);
  queue_.push_back(Entry{std::move(bytes), now, no_expire});
  queued_bytes_ += size;
  return true;
}

bool FramedOutbox::Enqueue(const uint8_t* data, size_t len, bool no_expire) {
  return Enqueue(std::make_shared<const std::vector<uint8_t>>(data, data + len), no_expire);
}

bool FramedOutbox::WriteInFlight(const WriteFn& write) {
  const uint64_t size = in_flight_->size();
  // An empty frame skips the write and is completed at once by CountWritten. A take of 0 leaves
  // the offset where it was, for a retry.
  if (in_flight_offset_ < size) {
    const int64_t n = write(in_flight_->data() + in_flight_offset_, size - in_flight_offset_);
    if (n < 0) return false;
    in_flight_offset_ += static_cast<uint64_t>(n);
  }
  CountWritten();
  return true;
}

// With ends 4, 9 and 15, an offset of 9 counts two frames and 9 bytes; a later offset of 15 counts
// one more frame and 15 - 9 = 6 bytes. An empty frame ends where its predecessor does, so the <=
// counts both together.
void FramedOutbox::CountWritten() {
  const size_t before = in_flight_done_;
  while (in_flight_done_ < in_flight_ends_.size() && in_flight_ends_[in_flight_done_] <= in_flight_offset_) {
    ++in_flight_done_;
  }
  if (const size_t done = in_flight_done_ - before) {
    const uint64_t start = before == 0 ? 0 : in_flight_ends_[before - 1];
    written_bytes_.fetch_add(in_flight_ends_[in_flight_done_ - 1] - start, std::memory_order_relaxed);
    written_frames_.fetch_add(done);
    in_flight_frames_.fetch_sub(done);
  }
  if (in_flight_offset_ >= in_flight_->size()) {
    in_flight_.reset();
    in_flight_offset_ = 0;
    in_flight_ends_.clear();
    in_flight_done_ = 0;
  }
}

bool FramedOutbox::Drain(const WriteFn& write) {
  if (in_flight_) {
    // Finishing a frame ends the step even when it completes: the caller
    // gets a frame boundary at which another lane may go first.
    const bool had_bytes = HasPartialFrame();
    if (!WriteInFlight(write)) return false;
    if (in_flight_ || had_bytes) return true;
  }
  {
    MutexLock lock(mutex_);
    if (policy_.overflow == OverflowMode::kByteBudget && policy_.max_age_us > 0) AgeOut();
    // Ageing may just have emptied the queue, and WriteInFlight needs a buffer to dereference.
    if (queue_.empty()) return true;
    PromoteToInFlight();
  }
  return WriteInFlight(write);
}

void FramedOutbox::AgeOut() {
  const int64_t now = clock_();
  uint64_t expired = 0;
  // The scan covers the whole queue, since an exempt entry may stand before an expired one.
  for (auto it = queue_.begin(); it != queue_.end();) {
    // An age equal to the limit is kept. A large_frame_bytes of 0 turns the size exemption off; at
    // 100, a 99-byte frame stays and a 100-byte one may expire.
    const bool keep = now - it->enqueued_at <= policy_.max_age_us || it->no_expire ||
                      (policy_.large_frame_bytes != 0 && SizeOf(*it) < policy_.large_frame_bytes);
    if (keep) {
      ++it;
    } else {
      queued_bytes_ -= SizeOf(*it);
      it = queue_.erase(it);
      ++expired;
    }
  }
  if (expired) dropped_.fetch_add(expired);
}

void FramedOutbox::PromoteToInFlight() {
  if (queue_.empty()) return;
  in_flight_offset_ = 0;
  in_flight_ends_.clear();
  in_flight_done_ = 0;
  if (policy_.batching == WriteBatching::kCoalesce && queue_.size() > 1) {
    auto joined = std::make_shared<std::vector<uint8_t>>();
    joined->reserve(queued_bytes_);
    for (const Entry& e : queue_) {
      joined->insert(joined->end(), e.bytes->begin(), e.bytes->end());
      in_flight_ends_.push_back(joined->size());
    }
    in_flight_ = std::move(joined);
    in_flight_frames_.fetch_add(queue_.size());
    queue_.clear();
    queued_bytes_ = 0;
    return;
  }
  // A single frame is never copied, whatever the batching.
  in_flight_ = std::move(queue_.front().bytes);
  in_flight_ends_.push_back(in_flight_->size());
  in_flight_frames_.fetch_add(1);
  // The size comes from in_flight_ because the move has emptied the front entry's pointer.
  queued_bytes_ -= in_flight_->size();
  queue_.pop_front();
}

uint64_t FramedOutbox::Clear() {
  uint64_t cleared;
  {
    MutexLock lock(mutex_);
    cleared = queue_.size();
    queue_.clear();
    queued_bytes_ = 0;
    if (cleared) discarded_.fetch_add(cleared);
  }
  return cleared + DropInFlight();
}

uint64_t FramedOutbox::DropInFlight() {
  // Taken before the ends are cleared. A frame sent only in part counts as unwritten: three ends
  // with one done gives 2.
  const uint64_t unwritten = in_flight_ ? in_flight_ends_.size() - in_flight_done_ : 0;
  in_flight_.reset();
  in_flight_offset_ = 0;
  in_flight_ends_.clear();
  in_flight_done_ = 0;
  if (unwritten) {
    discarded_.fetch_add(unwritten);
    in_flight_frames_.fetch_sub(unwritten);
  }
  return unwritten;
}

bool FramedOutbox::HasPartialFrame() const {
  return in_flight_ && in_flight_offset_ < in_flight_->size();
}

uint64_t FramedOutbox::QueuedFrames() const {
  MutexLock lock(mutex_);
  return queue_.size();
}

bool FramedOutbox::HasRoomFor(uint64_t size) const {
  MutexLock lock(mutex_);
  return FitsWithoutLoss(policy_, queue_.size(), queued_bytes_, size);
}

uint64_t FramedOutbox::UnsentBytes() const {
  uint64_t queued;
  {
    MutexLock lock(mutex_);
    queued = queued_bytes_;
  }
  return queued + (in_flight_ ? in_flight_->size() - in_flight_offset_ : 0);
}

}  // namespace kelpo_schema::transport
