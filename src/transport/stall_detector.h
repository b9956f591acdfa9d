// StallDetector: decides when an endpoint's link is stalled (output waits and
// nothing has been written for longer than the timeout) and when it has
// recovered (bytes flow again). Idle time with nothing to send never counts.
//
// Timing starts at the first pass that finds output waiting and nothing
// written; a pass that writes, or finds nothing waiting, is progress.
// Recovery needs written bytes: an emptied queue alone does not end a stall.
//
// A value type with explicit times; not thread-safe (the I/O thread owns it).
#ifndef KELPO_TRANSPORT_STALL_DETECTOR_H_
#define KELPO_TRANSPORT_STALL_DETECTOR_H_

#include <cstdint>

namespace kelpo_schema::transport {

class StallDetector {
 public:
  enum class Change { kNone, kStalled, kRecovered };

  explicit StallDetector(int64_t timeout_ns) : timeout_ns_(timeout_ns) {}

  // One write pass at `now_ns`: whether it wrote any bytes and whether output
  // still waits after it. Returns the change of state it caused, if any.
  Change Observe(int64_t now_ns, bool wrote, bool output_pending);

  // The link is gone: not stalled, without a recovery, and timing stops.
  void Reset();

  bool stalled() const { return stalled_; }
  int64_t timeout_ns() const { return timeout_ns_; }

 private:
  const int64_t timeout_ns_;
  bool running_ = false;
  int64_t last_progress_ns_ = 0;
  bool stalled_ = false;
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_STALL_DETECTOR_H_
