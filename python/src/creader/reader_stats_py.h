// Reader.stats() as a dict: the endpoint's counters and the Reader's own,
// under the names the stub's ReaderStats gives them.
#ifndef CREADER_READER_STATS_PY_H_
#define CREADER_READER_STATS_PY_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "transport/endpoint_stats.h"

namespace creader {

// Built with the C API from keys interned once (stats() runs often: a
// status line, a monitoring loop), not from fresh key strings.
pybind11::dict ReaderStatsDict(const kelpo_schema::transport::EndpointStats& s, const std::string& usb_state,
                               uint64_t inbox_dropped, uint64_t refused_opens, uint64_t diagnostics_suppressed);

}  // namespace creader

#endif  // CREADER_READER_STATS_PY_H_
