// The stateless codec functions (deframe, deframe_columns, encode) and the
// stateful Deframer, which keeps a stream's incomplete tail between pieces.
#ifndef CREADER_CODEC_PY_H_
#define CREADER_CODEC_PY_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>

#include "codec/message.h"

namespace creader {

// The one Message that send and encode both build from Python's arguments:
// ts_ns split into seconds (truncated toward zero) and nanoseconds, the
// payload copied once.
kelpo_schema::wire::Message MessageFrom(uint32_t stream_id, uint32_t seq, long long ts_ns,
                                        std::string_view payload);

// Registers deframe, encode, deframe_columns and Deframer.
void RegisterCodec(pybind11::module_& m);

}  // namespace creader

#endif  // CREADER_CODEC_PY_H_
