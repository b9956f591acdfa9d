// FramedOutbox: a bounded queue of encoded frames waiting for a non-blocking
// descriptor, plus the one frame being written.
//
// Threading: Enqueue, QueuedFrames and Dropped are for any thread. Drain,
// Clear, HasPartialFrame and UnsentBytes belong to the one draining thread,
// which alone touches the frame in flight. The mutex guards only the queue;
// clock reads and writes happen outside it, so producers never wait for a
// slow descriptor.
//
// A frame that has been started is always finished before any byte of
// another frame of this outbox is written, so frames never interleave.
#ifndef KELPO_TRANSPORT_FRAMED_OUTBOX_H_
#define KELPO_TRANSPORT_FRAMED_OUTBOX_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "codec/message.h"
#include "transport/thread_annotations.h"
#include "transport/write_policy.h"

namespace kelpo_schema::transport {

using wire::FramedBytes;

class FramedOutbox {
 public:
  using Clock = std::function<int64_t()>;
  // Accepts bytes; returns how many it took (0: would block), negative on a
  // hard error.
  using WriteFn = std::function<int64_t(const uint8_t* data, size_t len)>;

  // `clock` stamps each entry for ageing; it is required.
  FramedOutbox(WritePolicy policy, Clock clock);
  FramedOutbox(const FramedOutbox&) = delete;
  FramedOutbox& operator=(const FramedOutbox&) = delete;

  // The monotonic clock in whole microseconds.
  static int64_t SteadyNowUs();

  // Queues one frame, sharing `bytes`. False if `bytes` is null (uncounted)
  // or the policy refused it (counted in Dropped).
  bool Enqueue(FramedBytes bytes, bool no_expire);
  // Copies `len` bytes into a new buffer, then as above.
  bool Enqueue(const uint8_t* data, size_t len, bool no_expire);

  // One step of writing: the rest of the frame in flight if there is one,
  // else the next frame (or coalesced batch). False only when `write`
  // reported an error; the frame in flight is then left as it was.
  [[nodiscard]] bool Drain(const WriteFn& write);

  // Discards the queue and the frame in flight, uncounted.
  void Clear();
  // Discards only the frame in flight, written or not, uncounted.
  void DropInFlight();

  bool HasPartialFrame() const;
  uint64_t QueuedFrames() const;
  uint64_t UnsentBytes() const;
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    FramedBytes bytes;
    int64_t enqueued_at;
    bool no_expire;
  };
  static uint64_t SizeOf(const Entry& e) { return e.bytes->size(); }

  void AgeOut() KELPO_REQUIRES(mutex_);
  void PromoteToInFlight() KELPO_REQUIRES(mutex_);
  // Writes what is left of the frame in flight; false on a hard error.
  bool WriteInFlight(const WriteFn& write);

  mutable Mutex mutex_;
  const WritePolicy policy_;
  const Clock clock_;
  std::deque<Entry> queue_ KELPO_GUARDED_BY(mutex_);  // oldest first
  uint64_t queued_bytes_ KELPO_GUARDED_BY(mutex_) = 0;
  FramedBytes in_flight_;      // draining thread only
  uint64_t in_flight_offset_ = 0;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_FRAMED_OUTBOX_H_
