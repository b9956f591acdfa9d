// The Python face of Reader (reader.h): the class _creader.Reader, its
// methods' signatures and their documentation.
#ifndef CREADER_READER_PY_H_
#define CREADER_READER_PY_H_

#include <pybind11/pybind11.h>

namespace creader {

// Registers Reader. Frame, FrameColumns and FrameIterator must be registered
// first: Reader's methods return them.
void RegisterReader(pybind11::module_& m);

}  // namespace creader

#endif  // CREADER_READER_PY_H_
