#include "frame_py.h"

#include <memory>

namespace py = pybind11;

namespace creader {

using kelpo_schema::wire::Message;

// The Frame is built once on the heap and handed over, so its Message is
// never copied either.
py::list ToFrameList(std::vector<Message>& messages) {
  py::list frames(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    frames[i] = py::cast(std::make_unique<Frame>(std::move(messages[i])));
  }
  return frames;
}

void RegisterFrame(py::module_& m) {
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
}

}  // namespace creader
