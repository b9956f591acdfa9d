/*
 * Judges each outgoing message by the stall flag, then its stream's rule, then the time of that
 * stream's last rate-limited pass; encoding stands apart and keeps its result in the message.
 */
#include "transport/send_gate.h"

#include <memory>

#include "transport/framing.h"

namespace kelpo_schema::transport {

SendGate::Verdict SendGate::Admit(const Message& message, bool stalled) {
  if (stalled && (message.bulk || message.decimatable)) return Verdict::kShedAtDoor;
  if (!stream_policy_) return Verdict::kPass;
  const auto rule = stream_policy_->find(message.stream_id);
  if (rule == stream_policy_->end()) return Verdict::kPass;
  if (rule->second.suppress) return Verdict::kSuppressed;
  // Bulk leaves before the clock is read, so it neither waits for the interval nor moves the
  // stream's stored time.
  if (rule->second.min_interval_us == 0 || message.bulk) return Verdict::kPass;
  const int64_t now_us = now_us_();
  // The first message of a stream always passes, however recently the
  // steady clock started.
  const auto [last, first] = last_sent_us_.try_emplace(message.stream_id, now_us);
  if (first) return Verdict::kPass;
  // A refusal leaves the stored time alone: with an interval of 500 and a pass at 2000, 2499 is
  // refused and 2500 passes.
  if (now_us - last->second < rule->second.min_interval_us) return Verdict::kRateLimited;
  last->second = now_us;
  return Verdict::kPass;
}

const FramedBytes& SendGate::Encoded(const Message& message) {
  if (!message.framed_cache) {
    message.framed_cache = std::make_shared<const std::vector<uint8_t>>(EncodeFramed(message));
  }
  return message.framed_cache;
}

}  // namespace kelpo_schema::transport
