/*
 * Feeds a Reader's frames to a Python loop: each next() takes one message and wraps it in a Frame,
 * until a take yields nothing.
 */
#include "frame_iterator_py.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "interruptible_wait.h"

namespace py = pybind11;

namespace creader {

// A negative timeout is clamped, so -5 becomes 0; an absent one becomes kNoTimeLimit.
FrameIterator::FrameIterator(py::object owner, std::optional<int> timeout_ms)
    : owner_(std::move(owner)),
      reader_(owner_.cast<Reader&>()),
      timeout_ms_(timeout_ms ? std::max(*timeout_ms, 0) : kNoTimeLimit) {
  reader_.CheckIterable();
}

std::unique_ptr<Frame> FrameIterator::next() {
  if (!ended_) {
    if (std::optional<Reader::Message> message = reader_.TakeOne(timeout_ms_)) {
      auto frame = std::make_unique<Frame>(std::move(*message));
      // The message has already moved into the frame, so the list to put back is built from a copy
      // of it.
      reader_.PutBackIfInterrupted([&] { return std::vector<Reader::Message>{frame->message()}; });
      return frame;
    }
    ended_ = true;  // an ended iterator stays ended
  }
  throw py::stop_iteration();
}

void RegisterFrameIterator(py::module_& m) {
  py::class_<FrameIterator>(m, "FrameIterator", "The iterator that Reader.frames() returns.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &FrameIterator::next);
}

}  // namespace creader
