// The Python face of FrameColumns: one object per batch whose columns are
// read-only buffers (memoryviews) over the batch's own storage.
#ifndef CREADER_FRAME_COLUMNS_PY_H_
#define CREADER_FRAME_COLUMNS_PY_H_

#include <pybind11/pybind11.h>

#include "transport/frame_columns.h"

namespace creader {

// Registers the FrameColumns class, held by std::shared_ptr, and the buffer
// type its columns use. Functions return a batch as
// std::shared_ptr<FrameColumns>: handed over, never copied.
void RegisterFrameColumns(pybind11::module_& m);

}  // namespace creader

#endif  // CREADER_FRAME_COLUMNS_PY_H_
