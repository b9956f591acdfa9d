// The Python face of a serial device: Reader, which joins one device to
// Python through a native I/O thread, and the iterator of Reader.frames().
#ifndef CREADER_READER_PY_H_
#define CREADER_READER_PY_H_

#include <pybind11/pybind11.h>

namespace creader {

// Registers Reader and FrameIterator. Frame and FrameColumns must be
// registered first: Reader's methods return them.
void RegisterReader(pybind11::module_& m);

}  // namespace creader

#endif  // CREADER_READER_PY_H_
