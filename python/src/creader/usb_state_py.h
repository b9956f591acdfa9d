// The USB state rule (transport/usb_state.h) for Python: creader.devices
// asks the module rather than restating the rule.
#ifndef CREADER_USB_STATE_PY_H_
#define CREADER_USB_STATE_PY_H_

#include <pybind11/pybind11.h>

namespace creader {

// Registers _usb_state().
void RegisterUsbState(pybind11::module_& m);

}  // namespace creader

#endif  // CREADER_USB_STATE_PY_H_
