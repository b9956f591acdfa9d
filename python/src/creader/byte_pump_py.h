// The Python face of BytePump, for creader.testing.VirtualDevice: the device
// side of a pty moved by a native thread, so that a device in the same process
// as an event loop never competes with it for the interpreter lock.
#ifndef CREADER_BYTE_PUMP_PY_H_
#define CREADER_BYTE_PUMP_PY_H_

#include <pybind11/pybind11.h>

namespace creader {

// Registers the private class _BytePump.
void RegisterBytePump(pybind11::module_& m);

}  // namespace creader

#endif  // CREADER_BYTE_PUMP_PY_H_
