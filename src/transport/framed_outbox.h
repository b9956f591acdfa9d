// FramedOutbox: a bounded queue of encoded frames waiting for a non-blocking
// descriptor, plus the one frame being written.
//
// Threading: Enqueue, QueuedFrames, HasRoomFor, PendingFrames and the
// counters are for any thread. Drain, Clear, DropInFlight, HasPartialFrame
// and UnsentBytes belong to the one draining thread, which alone touches the
// frame in flight. The mutex guards only the queue; clock reads and writes
// happen outside it, so producers never wait for a slow descriptor.
//
// A frame that has been started is always finished before any byte of
// another frame of this outbox is written, so frames never interleave.
//
// Every frame offered to Enqueue is counted once as it leaves: written,
// dropped (evicted, refused, aged out) or discarded (Clear, DropInFlight);
// until then it is pending. So Offered() == WrittenFrames() + Dropped() +
// Discarded() + PendingFrames() whenever no call is under way. Frames leave
// in queue order except where the policy evicts large frames first or ages
// frames out.
#ifndef KELPO_TRANSPORT_FRAMED_OUTBOX_H_
#define KELPO_TRANSPORT_FRAMED_OUTBOX_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "codec/message.h"
#include "transport/steady_clock.h"
#include "transport/thread_annotations.h"
#include "transport/write_policy.h"

namespace kelpo_schema::transport {

using wire::FramedBytes;

class FramedOutbox {
 public:
  // Accepts bytes; returns how many it took (0: would block), negative on a
  // hard error.
  using WriteFn = std::function<int64_t(const uint8_t* data, size_t len)>;

  // `clock` (microseconds) stamps each entry for ageing; it is required.
  FramedOutbox(WritePolicy policy, NowUsFn clock);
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

  // Discards the queue and the frame in flight; returns how many frames
  // went, also counted in Discarded.
  uint64_t Clear();
  // Discards the frames of the buffer in flight not yet wholly written;
  // returns how many, also counted in Discarded.
  uint64_t DropInFlight();

  bool HasPartialFrame() const;
  uint64_t QueuedFrames() const;
  uint64_t UnsentBytes() const;
  // Whether a frame of `size` bytes would be queued now with nothing evicted
  // or refused.
  bool HasRoomFor(uint64_t size) const;

  // Frames handed to Enqueue (not null), since construction.
  uint64_t Offered() const { return offered_.load(); }
  // Frames whose every byte `write` took, and their bytes.
  uint64_t WrittenFrames() const { return written_frames_.load(); }
  uint64_t WrittenBytes() const { return written_bytes_.load(std::memory_order_relaxed); }
  // Frames the policy evicted, refused or aged out.
  uint64_t Dropped() const { return dropped_.load(); }
  // Frames given up by Clear and DropInFlight.
  uint64_t Discarded() const { return discarded_.load(); }
  // Frames that have left the outbox by any way: written, dropped or discarded.
  uint64_t DepartedFrames() const { return WrittenFrames() + Dropped() + Discarded(); }
  // Frames queued or in flight and not yet wholly written. A reader on
  // another thread may see a frame in both places, or in neither, while it
  // moves into flight; exact whenever the draining thread is idle.
  uint64_t PendingFrames() const { return QueuedFrames() + in_flight_frames_.load(); }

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
  // Counts the frames of the buffer in flight that `in_flight_offset_` has
  // now passed, and lets the buffer go once it is wholly written.
  void CountWritten();

  mutable Mutex mutex_;
  const WritePolicy policy_;
  const NowUsFn clock_;
  std::deque<Entry> queue_ KELPO_GUARDED_BY(mutex_);  // oldest first
  uint64_t queued_bytes_ KELPO_GUARDED_BY(mutex_) = 0;
  // The frame in flight, or a coalesced batch; draining thread only.
  FramedBytes in_flight_;
  uint64_t in_flight_offset_ = 0;
  // Where each frame of the buffer in flight ends, and how many of them are
  // wholly written: a batch cut short by a dead link still counts the frames
  // it did deliver. Its capacity is kept from batch to batch.
  std::vector<uint64_t> in_flight_ends_;
  size_t in_flight_done_ = 0;
  std::atomic<uint64_t> in_flight_frames_{0};  // not yet wholly written, for other threads

  // Each frame's count is taken before the ones it later moves to, so a
  // reader of these (sequentially consistent) never sees a frame leave
  // before it was offered.
  std::atomic<uint64_t> offered_{0};
  std::atomic<uint64_t> written_frames_{0};
  std::atomic<uint64_t> written_bytes_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> discarded_{0};
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_FRAMED_OUTBOX_H_
