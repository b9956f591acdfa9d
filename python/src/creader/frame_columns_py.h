// The Python face of FrameColumns: one object per batch whose columns are
// read-only buffers (memoryviews) over the batch's own storage.
#ifndef KELPO_PYTHON_FRAME_COLUMNS_PY_H_
#define KELPO_PYTHON_FRAME_COLUMNS_PY_H_

#include <pybind11/pybind11.h>

#include "transport/frame_columns.h"

namespace kelpo_schema::binding {

// Registers the FrameColumns class and the buffer type its columns use.
void RegisterFrameColumns(pybind11::module_& m);

// Hands `columns` to a new Python FrameColumns without copying them; needs
// the interpreter lock.
pybind11::object ToPyColumns(transport::FrameColumns columns);

}  // namespace kelpo_schema::binding

#endif  // KELPO_PYTHON_FRAME_COLUMNS_PY_H_
