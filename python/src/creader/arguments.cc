#include "arguments.h"

#include <optional>
#include <string>
#include <utility>

namespace py = pybind11;

namespace creader {
namespace {

constexpr const char* kBytesTakes = "str, bytes or bytearray";
constexpr const char* kPathTakes = "a str, bytes, bytearray or os.PathLike path";
constexpr const char* kLogTakes = "'stderr' or 'logging'";
constexpr const char* kNoNulTakes = "a path without an embedded null byte";

// Long enough to recognise a value, short enough for one line.
constexpr Py_ssize_t kMaxReprChars = 60;

// "float 0.5", "None", "bytes b'...'": the type and a repr cut to one line.
// Called with no error set; leaves none.
std::string Described(py::handle got) {
  if (got.is_none()) return "None";
  std::string text = Py_TYPE(got.ptr())->tp_name;
  auto repr = py::reinterpret_steal<py::object>(PyObject_Repr(got.ptr()));
  if (repr && PyUnicode_GET_LENGTH(repr.ptr()) > kMaxReprChars) {
    repr = py::reinterpret_steal<py::object>(PyUnicode_Substring(repr.ptr(), 0, kMaxReprChars));
    if (repr) repr = py::reinterpret_steal<py::object>(PyUnicode_FromFormat("%U...", repr.ptr()));
  }
  Py_ssize_t size = 0;
  const char* utf8 = repr ? PyUnicode_AsUTF8AndSize(repr.ptr(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();  // a repr that raised: the type alone says enough
    return text;
  }
  return text + " " + std::string(utf8, static_cast<size_t>(size));
}

// The bytes of a str, bytes or bytearray, or nullopt for any other object.
// A str that does not encode as UTF-8 leaves its UnicodeEncodeError set.
std::optional<std::string_view> BytesOf(py::handle object) {
  PyObject* o = object.ptr();
  if (PyBytes_Check(o)) return std::string_view(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
  if (PyByteArray_Check(o)) {
    return std::string_view(PyByteArray_AS_STRING(o), static_cast<size_t>(PyByteArray_GET_SIZE(o)));
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (utf8 == nullptr) return std::nullopt;
    return std::string_view(utf8, static_cast<size_t>(size));
  }
  return std::nullopt;
}

}  // namespace

std::string_view Call::Bytes(Arg<SomeBytes> arg, const char* name) const {
  if (std::optional<std::string_view> bytes = BytesOf(arg.object)) return *bytes;
  if (PyErr_Occurred()) Refuse(PyExc_TypeError, name, "str (encodable as UTF-8), bytes or bytearray", arg.object);
  Refuse(PyExc_TypeError, name, kBytesTakes, arg.object);
}

std::string Call::Path(Arg<APath> arg, const char* name) const { return PathFrom(arg.object, name, false); }

std::string Call::PathFrom(py::handle object, const char* name, bool or_none) const {
  const std::string path_takes = std::string(kPathTakes) + (or_none ? " or None" : "");
  std::string path;
  if (PyByteArray_Check(object.ptr())) {
    path.assign(PyByteArray_AS_STRING(object.ptr()), static_cast<size_t>(PyByteArray_GET_SIZE(object.ptr())));
  } else {
    // As open() takes a path: os.fspath(), then a str in the file system's
    // encoding (surrogateescape on Linux, so any name os.listdir gave).
    PyObject* converted = nullptr;
    if (PyUnicode_FSConverter(object.ptr(), &converted) == 0) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) Refuse(PyExc_TypeError, name, path_takes, object);
      if (PyErr_ExceptionMatches(PyExc_UnicodeError)) {
        Refuse(PyExc_ValueError, name, "a path the file system's encoding can name", object);
      }
      if (PyErr_ExceptionMatches(PyExc_ValueError)) Refuse(PyExc_ValueError, name, kNoNulTakes, object);
      throw py::error_already_set();  // raised by the object's own __fspath__
    }
    const auto bytes = py::reinterpret_steal<py::object>(converted);
    path.assign(PyBytes_AS_STRING(converted), static_cast<size_t>(PyBytes_GET_SIZE(converted)));
  }
  // A name cut at a NUL would open another file.
  if (path.find('\0') != std::string::npos) {
    Refuse(PyExc_ValueError, name, kNoNulTakes, object);
  }
  return path;
}

bool Call::Flag(Arg<AFlag> arg, const char* name) const {
  py::detail::make_caster<bool> flag;
  if (!flag.load(arg.object, /*convert=*/true)) Refuse(PyExc_TypeError, name, "a bool", arg.object);
  return py::detail::cast_op<bool>(flag);
}

std::string_view Call::LogTarget(Arg<ALogTarget> arg, const char* name) const {
  const std::optional<std::string_view> target = BytesOf(arg.object);
  if (!target) {
    PyErr_Clear();
    Refuse(PyExc_TypeError, name, kLogTakes, arg.object);
  }
  if (*target != "stderr" && *target != "logging") Refuse(PyExc_ValueError, name, kLogTakes, arg.object);
  return *target;
}

py::tuple Call::Tuple(Arg<AFlushMark> arg, const char* name, const char* takes) const {
  if (!PyTuple_Check(arg.object.ptr())) Refuse(PyExc_TypeError, name, takes, arg.object);
  return py::reinterpret_borrow<py::tuple>(arg.object);
}

void Call::Refuse(PyObject* error, const char* name, const std::string& takes, py::handle got) const {
  std::optional<py::error_already_set> cause;  // kept aside while repr() runs
  if (PyErr_Occurred()) cause.emplace();
  const std::string message = std::string(name_) + "(): " + name + " takes " + takes + ", got " + Described(got);
  if (cause) {
    py::raise_from(*cause, error, message.c_str());
  } else {
    PyErr_SetString(error, message.c_str());
  }
  throw py::error_already_set();
}

std::string Call::IntTakes(Unit unit, bool or_none, const std::optional<std::pair<std::string, std::string>>& range) {
  std::string takes = "an int";
  switch (unit) {
    case Unit::kNone:
      break;
    case Unit::kMilliseconds:
      takes += " of milliseconds";
      break;
    case Unit::kNanoseconds:
      takes += " of nanoseconds";
      break;
  }
  if (range) takes += " from " + range->first + " to " + range->second;
  if (or_none) takes += " or None";
  return takes;
}

}  // namespace creader
