/*
 * Turns one set of endpoint counters, plus four values passed separately, into a new Python dict.
 * A single table pairs each counter name with its number; the key objects are made from it on the
 * first call and reused afterwards, so keys and values match by position alone. The GIL must be
 * held throughout, and a failing C API call surfaces as error_already_set.
 */
#include "reader_stats_py.h"

#include <iterator>
#include <utility>

namespace py = pybind11;

namespace creader {

py::dict ReaderStatsDict(const kelpo_schema::transport::EndpointStats& s, const std::string& usb_state,
                         uint64_t inbox_dropped, uint64_t refused_opens, uint64_t diagnostics_suppressed) {
  const std::pair<const char*, uint64_t> counters[] = {
      {"opens", s.opens},
      {"refused_opens", refused_opens},
      {"link_deaths", s.link_deaths},
      {"stalls", s.stalls},
      {"frames_in", s.frames_in},
      {"bytes_in", s.bytes_in},
      {"bad_cobs", s.bad_cobs},
      {"bad_frame", s.bad_frame},
      {"bad_header", s.bad_header},
      {"overflow_bytes", s.overflow_bytes},
      {"inbox_dropped", inbox_dropped},
      {"frames_out", s.frames_out},
      {"bytes_out", s.bytes_out},
      {"out_evicted", s.out_evicted},
      {"out_shed", s.out_shed},
      {"out_filtered", s.out_filtered},
      {"out_discarded", s.out_discarded},
      {"out_queued", s.out_queued},
      {"diagnostics_suppressed", diagnostics_suppressed},
  };
  constexpr size_t kCounters = std::size(counters);
  // Interned on first use and kept for the life of the process.
  static PyObject* const* const keys = [&] {
    // Two slots come before the counters, so counter i finds its key at i + 2.
    auto* interned = new PyObject*[kCounters + 2];
    interned[0] = PyUnicode_InternFromString("connected");
    interned[1] = PyUnicode_InternFromString("usb_state");
    for (size_t i = 0; i < kCounters; ++i) interned[i + 2] = PyUnicode_InternFromString(counters[i].first);
    // Throwing here leaves the static uninitialised, so the next call builds the keys again.
    for (size_t i = 0; i < kCounters + 2; ++i) {
      if (interned[i] == nullptr) throw py::error_already_set();
    }
    return interned;
  }();

  // Sized once for every key, so no insertion resizes it.
  auto d = py::reinterpret_steal<py::dict>(_PyDict_NewPresized(static_cast<Py_ssize_t>(kCounters + 2)));
  if (!d) throw py::error_already_set();
  // Takes over one reference to `value`. The dict takes its own, so this one is dropped before the
  // failure check, which releases it on both paths.
  const auto put = [&](PyObject* key, PyObject* value) {
    if (value == nullptr) throw py::error_already_set();
    const int failed = PyDict_SetItem(d.ptr(), key, value);
    Py_DECREF(value);
    if (failed != 0) throw py::error_already_set();
  };
  // Py_True and Py_False are shared objects; the new reference balances the one that put drops.
  put(keys[0], Py_NewRef(s.connected ? Py_True : Py_False));
  put(keys[1], PyUnicode_DecodeUTF8(usb_state.data(), static_cast<Py_ssize_t>(usb_state.size()), "replace"));
  for (size_t i = 0; i < kCounters; ++i) put(keys[i + 2], PyLong_FromUnsignedLongLong(counters[i].second));
  return d;
}

}  // namespace creader
