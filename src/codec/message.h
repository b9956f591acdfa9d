// Message: the unit the whole system moves, and Payload, its shared bytes.
//
// A Message is a plain value. Copies share the payload bytes and the cached
// stream encoding through atomically counted pointers, so copies may live and
// die on different threads; a single Message object is not synchronised.
#ifndef KELPO_CODEC_MESSAGE_H_
#define KELPO_CODEC_MESSAGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelpo_schema::wire {

// Immutable payload bytes behind a shared pointer; null means empty.
class Payload {
 public:
  Payload() = default;
  // Takes over `bytes`; they are never modified afterwards.
  explicit Payload(std::string bytes)
      : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  // Copies `bytes` straight into the shared string.
  explicit Payload(std::string_view bytes)
      : bytes_(std::make_shared<const std::string>(bytes)) {}

  // The held bytes, or a program-lifetime empty string for a null payload.
  const std::string& str() const { return bytes_ ? *bytes_ : Empty(); }
  size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool is_null() const { return bytes_ == nullptr; }

 private:
  static const std::string& Empty() {
    static const std::string kEmpty;
    return kEmpty;
  }

  std::shared_ptr<const std::string> bytes_;
};

// google.protobuf.Timestamp, carried without normalisation.
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// seconds * 1e9 + nanos in two's-complement arithmetic that wraps on
// overflow rather than invoking undefined behaviour.
inline int64_t ToNanoseconds(const Timestamp& t) {
  const uint64_t seconds = static_cast<uint64_t>(t.seconds);
  const uint64_t nanos = static_cast<uint64_t>(static_cast<int64_t>(t.nanos));
  return static_cast<int64_t>(seconds * 1000000000ULL + nanos);
}

using FramedBytes = std::shared_ptr<const std::vector<uint8_t>>;

struct Message {
  uint32_t stream_id = 0;
  uint32_t seq = 0;
  Timestamp timestamp;
  Payload payload;

  // Transport hints: never part of the frame.
  bool bulk = false;         // bulk lane instead of the priority lane
  bool no_expire = false;    // the outbox never ages this frame out
  bool decimatable = false;  // dropped at the door while the link is stalled

  // The stream encoding, filled by the endpoint on first send so that a
  // message sent again is not encoded again. Declared after `payload` so that
  // destruction releases it first.
  mutable FramedBytes framed_cache;
};

}  // namespace kelpo_schema::wire

#endif  // KELPO_CODEC_MESSAGE_H_
