// The conversion of the module's arguments, in one place, so that every
// refusal is one TypeError or ValueError that names the call, the argument,
// what it got and what it takes:
//
//   poll_batch(): timeout_ms takes an int of milliseconds, got float 0.5
//
// A binding takes each argument as an Arg<Kind>. Its caster takes any object,
// so pybind11's "incompatible function arguments" listing never stands in for
// a bad value, and shows Kind's Python type in the signature; the body then
// converts it with a Call, which knows the call's name.
//
// The rules:
// - integers: an int, or an object with __index__, that T can hold. A float,
//   and an object with only __int__ (a Decimal, a Fraction), is refused
//   rather than truncated. An int out of range raises TypeError too, as it
//   always has here.
// - bytes: str (as UTF-8), bytes or bytearray; the view is of the object's
//   own bytes.
// - paths: str, bytes, bytearray or os.PathLike, encoded as open() does.
// - flags: True, False, None (False) and numbers by their truth, as pybind11
//   always took them; a str or a list is refused.
#ifndef CREADER_ARGUMENTS_H_
#define CREADER_ARGUMENTS_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace creader {

// The Python types each kind of argument takes, as signatures show them.
struct AnInt {
  static constexpr auto kShown = pybind11::detail::const_name("typing.SupportsIndex");
};
struct AnIntOrNone {
  static constexpr auto kShown = pybind11::detail::const_name("typing.SupportsIndex | None");
};
struct SomeBytes {
  static constexpr auto kShown = pybind11::detail::const_name("str | bytes | bytearray");
};
struct APath {
  static constexpr auto kShown =
      pybind11::detail::const_name("str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes]");
};
struct APathOrNone {
  static constexpr auto kShown =
      pybind11::detail::const_name("str | bytes | bytearray | os.PathLike[str] | os.PathLike[bytes] | None");
};
struct AFlag {
  static constexpr auto kShown = pybind11::detail::const_name("bool");
};
struct ALogTarget {
  static constexpr auto kShown = pybind11::detail::const_name("typing.Literal['stderr', 'logging']");
};
struct AFlushMark {
  static constexpr auto kShown = pybind11::detail::const_name("tuple[int, int, int]");
};

// An argument as it came, not yet converted. Borrowed: the call holds it.
template <typename Kind>
struct Arg {
  pybind11::handle object;
};

// How an integer fared against T.
enum class IntegerCheck { kTaken, kNotAnInteger, kOutOfRange };

// The integer rule. On kTaken, *out is the value. kNotAnInteger with an error
// set means the object's __index__ raised; the error is left for the caller
// to chain or clear. An error that is no Exception (KeyboardInterrupt) is
// raised at once.
template <typename T>
IntegerCheck CheckInteger(pybind11::handle src, T* out) {
  static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(long long));
  if (!src || !PyIndex_Check(src.ptr())) return IntegerCheck::kNotAnInteger;
  const auto index = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(src.ptr()));
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw pybind11::error_already_set();
    return IntegerCheck::kNotAnInteger;
  }
  if constexpr (std::is_signed_v<T>) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw pybind11::error_already_set();
    if (overflow != 0 || value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
      return IntegerCheck::kOutOfRange;
    }
    *out = static_cast<T>(value);
  } else {
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      // Negative, or wider than 64 bits.
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw pybind11::error_already_set();
      PyErr_Clear();
      return IntegerCheck::kOutOfRange;
    }
    if (value > std::numeric_limits<T>::max()) return IntegerCheck::kOutOfRange;
    *out = static_cast<T>(value);
  }
  return IntegerCheck::kTaken;
}

// What an integer counts, for the message: "an int of milliseconds".
enum class Unit { kNone, kMilliseconds, kNanoseconds };

// The arguments of one call, named `name` in messages ("poll_batch",
// "Reader"). Each conversion raises the call's one error for a refused value.
class Call {
 public:
  explicit Call(const char* name) : name_(name) {}

  template <typename T>
  T Int(Arg<AnInt> arg, const char* name, Unit unit = Unit::kNone) const {
    return Integer<T>(arg.object, name, unit, /*or_none=*/false);
  }

  // None is taken as no value.
  template <typename T>
  std::optional<T> IntOrNone(Arg<AnIntOrNone> arg, const char* name, Unit unit = Unit::kNone) const {
    if (arg.object.is_none()) return std::nullopt;
    return Integer<T>(arg.object, name, unit, /*or_none=*/true);
  }

  // A view of the object's own bytes (a str's UTF-8 form, which the str
  // keeps), valid while the object lives. A bytearray's may be resized by
  // another thread once the interpreter lock is released: copy it first.
  std::string_view Bytes(Arg<SomeBytes> arg, const char* name) const;

  // The path's bytes as open() would pass them to the system.
  std::string Path(Arg<APath> arg, const char* name) const;
  // None is taken as no path.
  std::optional<std::string> PathOrNone(Arg<APathOrNone> arg, const char* name) const {
    if (arg.object.is_none()) return std::nullopt;
    return PathFrom(arg.object, name, /*or_none=*/true);
  }

  bool Flag(Arg<AFlag> arg, const char* name) const;

  // "stderr" or "logging", given as str, bytes or bytearray.
  std::string_view LogTarget(Arg<ALogTarget> arg, const char* name) const;

  // A tuple, whatever is in it; the callee checks the items.
  pybind11::tuple Tuple(Arg<AFlushMark> arg, const char* name, const char* takes) const;

  // Raises `error` (TypeError or ValueError): "<call>(): <name> takes <takes>,
  // got <type> <repr>". An error already set becomes the new one's cause.
  [[noreturn]] void Refuse(PyObject* error, const char* name, const std::string& takes,
                           pybind11::handle got) const;

 private:
  // The path rule; the message says None is taken too when `or_none`.
  std::string PathFrom(pybind11::handle object, const char* name, bool or_none) const;
  template <typename T>
  T Integer(pybind11::handle src, const char* name, Unit unit, bool or_none) const {
    T value{};
    const IntegerCheck check = CheckInteger(src, &value);
    if (check == IntegerCheck::kTaken) return value;
    // The range is told only to an integer, which has the type right.
    std::optional<std::pair<std::string, std::string>> range;
    if (check == IntegerCheck::kOutOfRange) {
      range.emplace(std::to_string(std::numeric_limits<T>::min()), std::to_string(std::numeric_limits<T>::max()));
    }
    Refuse(PyExc_TypeError, name, IntTakes(unit, or_none, range), src);
  }

  // "an int of milliseconds from -2147483648 to 2147483647 or None".
  static std::string IntTakes(Unit unit, bool or_none,
                              const std::optional<std::pair<std::string, std::string>>& range);

  const char* name_;
};

}  // namespace creader

namespace pybind11::detail {

template <typename Kind>
struct type_caster<creader::Arg<Kind>> {
  PYBIND11_TYPE_CASTER(creader::Arg<Kind>, Kind::kShown);

  // Every object matches; the binding's body converts it, or refuses it by name.
  bool load(handle src, bool /*convert*/) {
    value.object = src;
    return static_cast<bool>(src);
  }
};

}  // namespace pybind11::detail

#endif  // CREADER_ARGUMENTS_H_
