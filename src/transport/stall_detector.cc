/*
 * Judges each write pass against the time of the last progress, which Observe carries from call to
 * call.
 */
#include "transport/stall_detector.h"

namespace kelpo_schema::transport {

StallDetector::Change StallDetector::Observe(int64_t now_ns, bool wrote, bool output_pending) {
  if (wrote || !output_pending) {
    running_ = true;
    last_progress_ns_ = now_ns;
    // An emptied queue moves the progress time but leaves stalled_ set, so a later write still
    // reports the recovery.
    if (wrote && stalled_) {
      stalled_ = false;
      return Change::kRecovered;
    }
    return Change::kNone;
  }
  if (!running_) {
    running_ = true;  // timing starts
    last_progress_ns_ = now_ns;
    return Change::kNone;
  }
  if (now_ns - last_progress_ns_ > timeout_ns_ && !stalled_) {
    stalled_ = true;
    return Change::kStalled;
  }
  return Change::kNone;
}

void StallDetector::Reset() {
  running_ = false;
  last_progress_ns_ = 0;
  stalled_ = false;
}

}  // namespace kelpo_schema::transport
