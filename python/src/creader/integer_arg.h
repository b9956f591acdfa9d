// Integer<T>: the one conversion rule for every integer argument of the
// module (timeouts, counts, header fields).
//
// An int, or an object with __index__, is taken if T can hold its value;
// anything else fails argument matching with TypeError, as does an int out of
// T's range. pybind11's own conversion of integers also takes any object with
// __int__ (a Decimal, a Fraction) and truncates it, and with noconvert() it
// refuses __index__ objects for unsigned types; this caster does neither.
#ifndef CREADER_INTEGER_ARG_H_
#define CREADER_INTEGER_ARG_H_

#include <pybind11/pybind11.h>

namespace creader {

// An integer argument as bound; converts to T where the value is used.
template <typename T>
struct Integer {
  T value{};
  operator T() const { return value; }  // NOLINT(google-explicit-constructor): a plain T at the call
};

}  // namespace creader

namespace pybind11::detail {

template <typename T>
struct type_caster<creader::Integer<T>> {
  PYBIND11_TYPE_CASTER(creader::Integer<T>, const_name("int"));

  bool load(handle src, bool /*convert*/) {
    // A float has no __index__; the test only spares the call for the common mistake.
    if (!src || PyFloat_Check(src.ptr()) || !PyIndex_Check(src.ptr())) return false;
    const auto index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
    if (!index) {
      PyErr_Clear();  // an __index__ that raised: the call fails to match
      return false;
    }
    make_caster<T> exact;
    if (!exact.load(index, /*convert=*/false)) return false;  // out of range
    value.value = cast_op<T>(exact);
    return true;
  }

  static handle cast(const creader::Integer<T>& src, return_value_policy policy, handle parent) {
    return make_caster<T>::cast(src.value, policy, parent);
  }
};

}  // namespace pybind11::detail

#endif  // CREADER_INTEGER_ARG_H_
