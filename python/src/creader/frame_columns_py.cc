/*
 * Gives Python read-only memoryviews over the vectors of a FrameColumns batch, without copying
 * them. Each column property passes the batch's shared pointer and one of its vectors to
 * ColumnView, which wraps both in a ColumnBuffer; memoryview then asks that object for its buffer
 * through the def_buffer callback. The view keeps the ColumnBuffer alive, and that keeps the batch
 * alive. The vectors must not be resized once a view exists, since the view holds a raw pointer
 * into them.
 */
#include "frame_columns_py.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace creader {
namespace {

using kelpo_schema::transport::FrameColumns;
using Columns = std::shared_ptr<const FrameColumns>;

// One column exported through the buffer protocol. It shares ownership of
// the whole batch, so a view of one column outlives the FrameColumns object.
struct ColumnBuffer {
  Columns owner;
  // Borrowed from a vector inside owner, or from a static element when the column is empty.
  const void* data;
  py::ssize_t count;
  py::ssize_t item_size;
  // Must describe the same element type as item_size, because readers of the view decode the bytes
  // by it.
  std::string format;
};

template <typename T>
py::object ColumnView(const Columns& owner, const std::vector<T>& column) {
  // An empty vector may have no storage at all; a buffer must point somewhere.
  static const T kNothing{};
  // Three uint32_t elements give count 3 and item_size 4, so the view spans 12 bytes.
  return py::memoryview(py::cast(ColumnBuffer{owner, column.empty() ? &kNothing : column.data(),
                                              static_cast<py::ssize_t>(column.size()),
                                              static_cast<py::ssize_t>(sizeof(T)),
                                              py::format_descriptor<T>::format()}));
}

}  // namespace

void RegisterFrameColumns(py::module_& m) {
  // ColumnView casts a ColumnBuffer to Python, which throws unless this type is registered.
  py::class_<ColumnBuffer>(m, "_ColumnBuffer", py::buffer_protocol())
      .def_buffer([](const ColumnBuffer& c) {
        // buffer_info takes a plain void*, hence the const_cast; the readonly flag is what keeps
        // Python from writing. The stride equals the item size, so elements are contiguous.
        return py::buffer_info(const_cast<void*>(c.data), c.item_size, c.format, 1, {c.count},
                               {c.item_size}, /*readonly=*/true);
      });

  // The shared_ptr holder lets each getter receive an owning pointer to share with its view.
  py::class_<FrameColumns, std::shared_ptr<FrameColumns>>(
      m, "FrameColumns",
      "A batch of frames as columns: row i is stream_id[i], seq[i], ts_ns[i] and "
      "payload[offsets[i]:offsets[i + 1]]. Every column is a read-only memoryview of "
      "the batch's own memory.")
      .def("__len__", &FrameColumns::size)
      .def_property_readonly(
          "stream_id", [](const Columns& self) { return ColumnView(self, self->stream_id); },
          "uint32 per frame (format 'I')")
      .def_property_readonly(
          "seq", [](const Columns& self) { return ColumnView(self, self->seq); },
          "uint32 per frame (format 'I')")
      .def_property_readonly(
          "ts_ns", [](const Columns& self) { return ColumnView(self, self->ts_ns); },
          "int64 nanoseconds per frame (format 'q')")
      .def_property_readonly(
          "offsets", [](const Columns& self) { return ColumnView(self, self->offsets); },
          "uint64, one more than there are frames: frame i's payload is "
          "payload[offsets[i]:offsets[i + 1]] (format 'Q')")
      .def_property_readonly(
          "payload", [](const Columns& self) { return ColumnView(self, self->payload); },
          "every payload back to back (format 'B')")
      .def_property_readonly(
          "stream_start", [](const Columns& self) { return ColumnView(self, self->stream_start); },
          "uint64 per frame from Deframer.feed_columns: the offset of the frame's first byte in "
          "the stream fed (format 'Q'); empty elsewhere")
      .def_property_readonly(
          "stream_end", [](const Columns& self) { return ColumnView(self, self->stream_end); },
          "uint64 per frame from Deframer.feed_columns: the offset just past its zero delimiter "
          "(format 'Q'); empty elsewhere");
}

}  // namespace creader
