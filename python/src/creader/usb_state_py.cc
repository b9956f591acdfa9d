/*
 * Gives Python a function that looks up a USB state and returns it as a (source, state) pair. The
 * arguments become C++ strings first, the lookup runs with the GIL released, and the results
 * become Python objects once it is held again. That order must stay, because nothing inside the
 * unlocked block may touch a Python object.
 */
#include "usb_state_py.h"

#include <optional>
#include <string>

#include "arguments.h"
#include "transport/usb_state.h"

namespace py = pybind11;

namespace creader {
namespace {

namespace transport = kelpo_schema::transport;

// A name as os.listdir gives it: the file system's encoding, surrogateescape.
py::object FileName(const std::string& name) {
  // An empty name means that no source was found, which Python sees as None.
  if (name.empty()) return py::none();
  auto decoded = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!decoded) throw py::error_already_set();
  return decoded;
}

// A state's bytes as text; bytes that are not UTF-8 become U+FFFD.
py::str StateText(const std::string& state) {
  // Unlike FileName this loses information: replaced bytes cannot be recovered from the text.
  auto decoded = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(state.data(), static_cast<Py_ssize_t>(state.size()), "replace"));
  if (!decoded) throw py::error_already_set();
  return decoded;
}

py::tuple UsbState(Arg<APath> root_arg, Arg<APathOrNone> udc_arg) {
  const Call call("_usb_state");
  const std::string root = call.Path(root_arg, "root");
  const std::optional<std::string> udc = call.PathOrNone(udc_arg, "udc");
  // Declared outside the block so that the result outlives it; the GIL is taken back at the
  // closing brace, before the tuple is built.
  transport::UsbState read;
  {
    const py::gil_scoped_release unlocked;  // sysfs reads; a file system may be slow
    if (udc) {
      // The source is the name as the caller gave it, even when the state turns out empty.
      read = {*udc, transport::ReadControllerUsbState(*udc, root)};
    } else {
      read = transport::ReadFollowedUsbState(root);
    }
  }
  return py::make_tuple(FileName(read.source), StateText(read.state));
}

}  // namespace

void RegisterUsbState(py::module_& m) {
  m.def("_usb_state", &UsbState, py::arg("root") = "", py::arg("udc") = py::none(),
        "For creader.devices: the USB state of the device side (a gadget) from sysfs, by\n"
        "the rule the Reader's watchdog follows, as (source, state).\n\n"
        "Without `udc`: the android gadget's state if it has one, else the first device\n"
        "controller under /sys/class/udc, in the order the directory lists them, that has\n"
        "one; source is \"android0\" or the controller's name, (None, \"\") when none.\n"
        "With `udc`: that controller's own state, source being `udc`.\n\n"
        "A state file is read as its first 63 bytes, trailing spaces and newlines removed,\n"
        "ASCII a-z upper-cased (\"configured\\n\" -> \"CONFIGURED\"); \"\" when it cannot be\n"
        "read. Paths are taken below `root` (\"\": the real /sys).");
}

}  // namespace creader
