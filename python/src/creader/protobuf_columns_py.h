// The Python face of ProtobufColumnDecoder: creader.schema's fast way from a
// FrameColumns batch to Arrow columns for one protobuf stream.
#ifndef CREADER_PROTOBUF_COLUMNS_PY_H_
#define CREADER_PROTOBUF_COLUMNS_PY_H_

#include <pybind11/pybind11.h>

namespace creader {

// Registers _protobuf_columns(columns, stream_id, plan).
void RegisterProtobufColumns(pybind11::module_& m);

}  // namespace creader

#endif  // CREADER_PROTOBUF_COLUMNS_PY_H_
