/*
 * Stuffs a message's encoded frame so it holds no zero, then appends one zero that can only be a
 * delimiter.
 */
#include "transport/framing.h"

#include "codec/cobs.h"
#include "codec/frame.h"

namespace kelpo_schema::transport {

std::vector<uint8_t> EncodeFramed(const Message& message) {
  const std::string frame = wire::EncodeFrame(message);
  std::vector<uint8_t> stream = wire::CobsEncode(frame);
  stream.push_back(0);
  return stream;
}

}  // namespace kelpo_schema::transport
