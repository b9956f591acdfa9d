// The iterator that Reader.frames() returns: frames one at a time, so that
// leaving the loop early leaves the rest in the Reader.
#ifndef CREADER_FRAME_ITERATOR_PY_H_
#define CREADER_FRAME_ITERATOR_PY_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "frame_py.h"
#include "reader.h"

namespace creader {

// Yields frames until the Reader is stopped and drained, or until
// `timeout_ms` passes without a frame; an ended iterator stays ended.
//
// It holds a reference to the Reader's Python object, so the Reader outlives
// it. (Not keep_alive<0, 1>: pybind11 applies that to the call's result even
// when the arguments failed to convert, and crashes on the missing result.)
//
// Threads: as its Reader's; one iteration at a time (the interpreter lock).
class FrameIterator {
 public:
  // `owner` is a Reader; no `timeout_ms`: no limit.
  FrameIterator(pybind11::object owner, std::optional<int> timeout_ms);

  std::unique_ptr<Frame> next();

 private:
  const pybind11::object owner_;
  Reader& reader_;  // owned by owner_
  const int64_t timeout_ms_;
  bool ended_ = false;
};

// Registers FrameIterator; before Reader, so that frames() names it.
void RegisterFrameIterator(pybind11::module_& m);

}  // namespace creader

#endif  // CREADER_FRAME_ITERATOR_PY_H_
