// Integer<T>: the module's integer rule (CheckInteger, arguments.h) as a
// caster, for integers converted with .cast<>() inside a call, where a
// refusal is a cast_error for the caller to name. Arguments of the module's
// calls go through Call instead, which names them itself.
#ifndef CREADER_INTEGER_ARG_H_
#define CREADER_INTEGER_ARG_H_

#include <pybind11/pybind11.h>

#include "arguments.h"

namespace creader {

// An integer as converted; converts to T where the value is used.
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
    if (creader::CheckInteger(src, &value.value) == creader::IntegerCheck::kTaken) return true;
    PyErr_Clear();  // an __index__ that raised: no match either
    return false;
  }

  static handle cast(const creader::Integer<T>& src, return_value_policy policy, handle parent) {
    return make_caster<T>::cast(src.value, policy, parent);
  }
};

}  // namespace pybind11::detail

#endif  // CREADER_INTEGER_ARG_H_
