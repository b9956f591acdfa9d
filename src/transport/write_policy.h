// WritePolicy: the bound of a frame queue and what happens when it is reached,
// shared by the framed outbox and the message inbox; ApplyDropBound, the one
// admission-and-eviction routine both run.
#ifndef KELPO_TRANSPORT_WRITE_POLICY_H_
#define KELPO_TRANSPORT_WRITE_POLICY_H_

#include <algorithm>
#include <cstdint>
#include <limits>

namespace kelpo_schema::transport {

inline constexpr uint64_t kUnboundedBytes = std::numeric_limits<uint64_t>::max();

enum class OverflowMode : int32_t {
  kDropOldest = 0,  // evict until below max_frames, then add
  kRejectNew = 1,   // at max_frames, refuse the newcomer
  kByteBudget = 2,  // evict until the newcomer fits max_bytes, then add; enables ageing
};

enum class WriteBatching : int32_t {
  kPerFrame = 0,  // each frame written from its own buffer
  kCoalesce = 1,  // all queued frames joined into one write
};

struct WritePolicy {
  OverflowMode overflow = OverflowMode::kDropOldest;
  WriteBatching batching = WriteBatching::kPerFrame;
  uint64_t max_frames = 4096;           // kDropOldest, kRejectNew
  uint64_t max_bytes = kUnboundedBytes;  // kByteBudget
  int64_t max_age_us = 0;                // outbox ageing under kByteBudget, when > 0
  uint64_t large_frame_bytes = 0;        // elements this big are evicted first; 0: off

  // The common shapes; adjust a field of the result for anything rarer.
  static constexpr WritePolicy DropOldest(uint64_t max_frames,
                                          WriteBatching batching = WriteBatching::kPerFrame) {
    WritePolicy p;
    p.overflow = OverflowMode::kDropOldest;
    p.batching = batching;
    p.max_frames = max_frames;
    return p;
  }
  static constexpr WritePolicy RejectNew(uint64_t max_frames) {
    WritePolicy p;
    p.overflow = OverflowMode::kRejectNew;
    p.max_frames = max_frames;
    return p;
  }
  static constexpr WritePolicy ByteBudget(uint64_t max_bytes, int64_t max_age_us = 0) {
    WritePolicy p;
    p.overflow = OverflowMode::kByteBudget;
    p.max_bytes = max_bytes;
    p.max_age_us = max_age_us;
    return p;
  }
};

// Whether one element of size `incoming` can join a queue holding `count`
// elements and `queued_bytes` bytes under `policy` with nothing evicted and
// nothing refused.
constexpr bool FitsWithoutLoss(const WritePolicy& policy, uint64_t count, uint64_t queued_bytes,
                               uint64_t incoming) {
  switch (policy.overflow) {
    case OverflowMode::kDropOldest:
      return count == 0 || count < policy.max_frames;
    case OverflowMode::kRejectNew:
      return count < policy.max_frames;
    case OverflowMode::kByteBudget:
      // queued_bytes + incoming <= max_bytes, without wrapping around.
      return count == 0 || (incoming <= policy.max_bytes && queued_bytes <= policy.max_bytes - incoming);
  }
  return true;
}

// Makes room for one element of size `incoming` in `queue` (oldest first)
// under `policy`. Returns false only when kRejectNew refuses the element.
// Keeps `queued_bytes` in step with every eviction; adds nothing and counts
// nothing: the caller adds the element and counts what went.
template <typename Container, typename SizeOf>
bool ApplyDropBound(const WritePolicy& policy, Container& queue, uint64_t& queued_bytes,
                    uint64_t incoming, SizeOf size_of) {
  if (policy.overflow == OverflowMode::kRejectNew) {
    return FitsWithoutLoss(policy, queue.size(), queued_bytes, incoming);
  }
  // Large elements go first, oldest first; small ones only when none is left.
  while (!FitsWithoutLoss(policy, queue.size(), queued_bytes, incoming)) {
    auto victim = queue.begin();
    if (policy.large_frame_bytes != 0) {
      const auto large = std::find_if(queue.begin(), queue.end(), [&](const auto& element) {
        return size_of(element) >= policy.large_frame_bytes;
      });
      if (large != queue.end()) victim = large;
    }
    queued_bytes -= size_of(*victim);
    queue.erase(victim);
  }
  return true;
}

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_WRITE_POLICY_H_
