// SendGate: what an endpoint decides about an outgoing message before it is
// queued. While the link is stalled, bulk and decimatable messages are shed
// at the door; a stream's rule may suppress it or limit how often its
// non-bulk messages pass (the first always passes). What passes is encoded
// once into its stream bytes, kept in the message for the next send.
//
// Not thread-safe: one sending thread at a time owns it. The Python Reader
// gets that from the interpreter lock: send, try_send and the test for room
// run with it held, so no two Python threads are ever in the gate at once.
#ifndef KELPO_TRANSPORT_SEND_GATE_H_
#define KELPO_TRANSPORT_SEND_GATE_H_

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "codec/message.h"
#include "transport/steady_clock.h"

namespace kelpo_schema::transport {

using wire::FramedBytes;
using wire::Message;

struct StreamRule {
  bool suppress = false;        // drop every message of the stream, uncounted
  int64_t min_interval_us = 0;  // non-bulk messages at most this often; 0: no limit
};

// Per-stream send rules, immutable and replaced whole.
using StreamPolicy = std::shared_ptr<const std::unordered_map<uint32_t, StreamRule>>;

class SendGate {
 public:
  enum class Verdict {
    kPass,
    kShedAtDoor,   // bulk or decimatable while stalled
    kSuppressed,   // the stream's rule drops everything
    kRateLimited,  // sooner than the stream's minimum interval
  };

  // `now_us` is read only for rate-limited streams.
  explicit SendGate(NowUsFn now_us) : now_us_(std::move(now_us)) {}

  // Replaces the stream rules; null: none. Rate-limit history is kept.
  void SetStreamPolicy(StreamPolicy policy) { stream_policy_ = std::move(policy); }

  // Whether `message` may be queued now; a pass is remembered by its stream's
  // rate limit.
  Verdict Admit(const Message& message, bool stalled);

  // The stream bytes of `message`: encoded on first use, then from its cache.
  static const FramedBytes& Encoded(const Message& message);

 private:
  const NowUsFn now_us_;
  StreamPolicy stream_policy_;
  std::unordered_map<uint32_t, int64_t> last_sent_us_;
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_SEND_GATE_H_
