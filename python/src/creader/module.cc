// The _creader extension module: the definition and the registration of
// each class and function, each from its own file (Frame; FrameColumns;
// FrameIterator, the iterator of Reader.frames(); Reader; deframe,
// deframe_columns, encode and Deframer; the byte pump behind
// creader.testing; _usb_state, the USB state rule behind creader.devices).
//
// Native work runs without the interpreter lock; the lock is held only to
// convert arguments and to build Python objects.
#include <pybind11/pybind11.h>

#include "byte_pump_py.h"
#include "codec_py.h"
#include "frame_columns_py.h"
#include "frame_iterator_py.h"
#include "frame_py.h"
#include "interpreter_exit.h"
#include "protobuf_columns_py.h"
#include "reader_py.h"
#include "usb_state_py.h"

namespace py = pybind11;

PYBIND11_MODULE(_creader, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Native GIL-free CDC-ACM frame reader for kelpo_schema.";
  m.attr("__version__") = CREADER_VERSION;  // pyproject.toml's, set by the build
  creader::RegisterFrame(m);
  creader::RegisterFrameColumns(m);
  creader::RegisterFrameIterator(m);
  creader::RegisterReader(m);
  creader::RegisterCodec(m);
  creader::RegisterBytePump(m);
  creader::RegisterProtobufColumns(m);
  creader::RegisterUsbState(m);
  creader::WatchInterpreterExit(m);
}
