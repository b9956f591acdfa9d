// SendGate: what an endpoint decides about an outgoing message before it is
// queued. While the link is stalled, bulk and decimatable messages are shed
// at the door; a stream's rule may suppress it or limit how often its
// non-bulk messages pass (the first always passes). What passes is encoded
// once into its stream bytes, kept in the message for the next send.
//
// Not thread-safe: the one sending thread owns it.
#ifndef KELPO_TRANSPORT_SEND_GATE_H_
#define KELPO_TRANSPORT_SEND_GATE_H_

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "codec/message.h"
#include "transport/write_policy.h"

namespace kelpo_schema::transport {

using wire::FramedBytes;
using wire::Message;

class SendGate {
 public:
  enum class Verdict {
    kPass,
    kShedAtDoor,   // bulk or decimatable while stalled
    kSuppressed,   // the stream's rule drops everything
    kRateLimited,  // sooner than the stream's minimum interval
  };
  // The monotonic clock in microseconds; read only for rate-limited streams.
  using Clock = std::function<int64_t()>;

  explicit SendGate(Clock clock_us) : clock_us_(std::move(clock_us)) {}

  // Replaces the stream rules; null: none. Rate-limit history is kept.
  void SetStreamPolicy(StreamPolicy policy) { stream_policy_ = std::move(policy); }

  // Whether `message` may be queued now; a pass is remembered by its stream's
  // rate limit.
  Verdict Admit(const Message& message, bool stalled);

  // The stream bytes of `message`: encoded on first use, then from its cache.
  static const FramedBytes& Encoded(const Message& message);

 private:
  const Clock clock_us_;
  StreamPolicy stream_policy_;
  std::unordered_map<uint32_t, int64_t> last_sent_us_;
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_SEND_GATE_H_
