// The _creader extension module: Frame, deframe and Reader.
//
// Native work runs without the interpreter lock; the lock is held only to
// convert arguments and to build Python objects.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/message.h"
#include "transport/framing.h"

namespace py = pybind11;

namespace {

using kelpo_schema::wire::Message;

// The read-only Python record of one received frame. Owns its Message; the
// payload bytes are shared, never copied, and never change.
class Frame {
 public:
  explicit Frame(Message message) : message_(std::move(message)) {}

  uint32_t stream_id() const { return message_.stream_id; }
  uint32_t seq() const { return message_.seq; }
  // Wraps on overflow rather than invoking undefined behaviour.
  int64_t ts_ns() const {
    const uint64_t seconds = static_cast<uint64_t>(message_.timestamp.seconds);
    const uint64_t nanos = static_cast<uint64_t>(static_cast<int64_t>(message_.timestamp.nanos));
    return static_cast<int64_t>(seconds * 1000000000ULL + nanos);
  }
  const std::string& payload() const { return message_.payload.str(); }

 private:
  const Message message_;
};

// Moves each message into a new Python Frame; payloads are not copied. The
// Frame is built once on the heap and handed over, so its Message is never
// copied either.

py::list ToFrameList(std::vector<Message>& messages) {
  py::list frames(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    frames[i] = py::cast(std::make_unique<Frame>(std::move(messages[i])));
  }
  return frames;
}

// `data` views the argument's own bytes (bytes, bytearray, or a str's UTF-8
// form), so the copy into the receive buffer is the only one.
std::tuple<py::list, size_t> Deframe(std::string_view data) {
  std::vector<uint8_t> buffer(data.begin(), data.end());
  std::vector<Message> messages;
  {
    py::gil_scoped_release release;
    messages = kelpo_schema::transport::ExtractFrames(buffer);
  }
  const size_t consumed = data.size() - buffer.size();
  return {ToFrameList(messages), consumed};
}

}  // namespace

PYBIND11_MODULE(_creader, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Native GIL-free CDC-ACM frame reader for kelpo_schema.";

  py::class_<Frame>(m, "Frame", py::buffer_protocol())
      .def_buffer([](const Frame& frame) {
        const std::string& bytes = frame.payload();
        return py::buffer_info(reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<py::ssize_t>(bytes.size()), /*readonly=*/true);
      })
      .def_property_readonly("stream_id", &Frame::stream_id)
      .def_property_readonly("seq", &Frame::seq)
      .def_property_readonly("ts_ns", &Frame::ts_ns)
      .def_property_readonly("payload",
                             [](const py::object& self) -> py::object { return py::memoryview(self); });

  m.def("deframe", &Deframe, py::arg("data"));
}
