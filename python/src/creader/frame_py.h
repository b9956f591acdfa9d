// The Python face of one received frame: Frame, a read-only record whose
// payload is exported through the buffer protocol without a copy, and the
// one conversion from decoded messages to Frame objects that every receiving
// call shares.
#ifndef CREADER_FRAME_PY_H_
#define CREADER_FRAME_PY_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codec/message.h"

namespace creader {

// The read-only Python record of one received frame. Owns its Message; the
// payload bytes are shared, never copied, and never change.
class Frame {
 public:
  explicit Frame(kelpo_schema::wire::Message message) : message_(std::move(message)) {}

  uint32_t stream_id() const { return message_.stream_id; }
  uint32_t seq() const { return message_.seq; }
  int64_t ts_ns() const { return kelpo_schema::wire::ToNanoseconds(message_.timestamp); }
  const std::string& payload() const { return message_.payload.str(); }
  const kelpo_schema::wire::Message& message() const { return message_; }

 private:
  const kelpo_schema::wire::Message message_;
};

// Moves each message into a new Python Frame; payloads are not copied. The
// messages left behind are empty shells.
pybind11::list ToFrameList(std::vector<kelpo_schema::wire::Message>& messages);

// Registers the Frame class with its buffer and properties.
void RegisterFrame(pybind11::module_& m);

}  // namespace creader

#endif  // CREADER_FRAME_PY_H_
