// _creader_floor: what each piece that the receive paths cannot do without
// costs on its own, per frame, so that every path's figure reads as a
// multiple of its floor (bench/floor.py prints them).
//
//   holder_ns(n, batch)a Frame made from a ready Message and handed to the
//                     binding's unique-pointer holder, then dropped: the
//                     Python object, the holder and the Frame's own release
//   memoryview_ns(n)  one memoryview made of a 64-byte bytes object and
//                     released: what a payload access cannot go below
//   pb_decode_ns(n)   pb_decode of one frame header
//   payload_ns(n, batch) one Message payload made from 64 bytes and dropped:
//                     the shared immutable string every decoded Message
//                     carries (the Reader's I/O thread makes one per frame)
//   wire_decode_ns(n) unstuffing, CRC and header of one 64-byte frame
//                     (CobsDecode and DecodeFrameView), pb_decode included
//
// Each returns the mean thread CPU nanoseconds over n operations; holder_ns
// and payload_ns make theirs in runs of `batch` (default 2000) alive at once.
//
// Frame is the class that _creader registers; import _creader first. The
// holder measured is then the very one that deframe and poll_batch use.
#include <pb_decode.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "codec/cobs.h"
#include "codec/frame.h"
#include "codec/message.h"
#include "frame_py.h"
#include "kelpo_schema/v1/wire/header.pb.h"
#include "thread_cpu.h"

namespace py = pybind11;
namespace wire = kelpo_schema::wire;

namespace {

// The frame every figure is about: 64 payload bytes, a full header.
wire::Message SampleMessage() {
  wire::Message m;
  m.stream_id = 3;
  m.seq = 7;
  m.timestamp = {1765789200, 123456789};
  std::string payload(64, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i + 1);
  m.payload = wire::Payload(std::move(payload));
  return m;
}

void RequirePositive(size_t n) {
  if (n == 0) throw py::value_error("n must be positive");
}

// Frames are made in runs of `batch` and each run dropped whole, as a
// consumer drops a batch it has read: a large batch costs more per frame,
// its objects no longer fitting in the caches.
double HolderNs(size_t n, size_t batch) {
  RequirePositive(n);
  RequirePositive(batch);
  const size_t kRun = batch;
  const py::detail::type_info* type = py::detail::get_type_info(typeid(creader::Frame));
  if (type == nullptr) throw py::type_error("import _creader first: it registers Frame");
  const wire::Message sample = SampleMessage();
  std::vector<wire::Message> ready;
  std::vector<PyObject*> made;
  ready.reserve(kRun);
  made.reserve(kRun);
  double spent = 0;
  for (size_t done = 0; done < n;) {
    const size_t run = std::min(kRun, n - done);
    ready.clear();
    for (size_t i = 0; i < run; ++i) {
      wire::Message m = sample;
      m.payload = wire::Payload(sample.payload.str());  // a payload of its own, as decoding gives
      ready.push_back(std::move(m));
    }
    const double start = ThreadCpuNs();
    for (size_t i = 0; i < run; ++i) {
      auto frame = std::make_unique<creader::Frame>(std::move(ready[i]));
      const py::handle object = py::detail::type_caster_generic::cast(
          py::detail::cast_sources(frame.get(), type), py::return_value_policy::take_ownership, py::handle(),
          nullptr, nullptr, &frame);
      if (!object) throw py::error_already_set();
      made.push_back(object.ptr());
    }
    for (PyObject* object : made) Py_DECREF(object);
    spent += ThreadCpuNs() - start;
    made.clear();
    done += run;
  }
  return spent / static_cast<double>(n);
}

double MemoryviewNs(size_t n) {
  RequirePositive(n);
  const py::bytes bytes(std::string(64, 'p'));
  const double start = ThreadCpuNs();
  for (size_t i = 0; i < n; ++i) {
    PyObject* view = PyMemoryView_FromObject(bytes.ptr());
    if (view == nullptr) throw py::error_already_set();
    Py_DECREF(view);
  }
  return (ThreadCpuNs() - start) / static_cast<double>(n);
}

volatile uint64_t sink;  // keeps each result live

double PbDecodeNs(size_t n) {
  RequirePositive(n);
  const std::string frame = wire::EncodeFrame(SampleMessage());
  const auto* header_bytes = reinterpret_cast<const uint8_t*>(frame.data()) + 1;
  const size_t header_len = static_cast<uint8_t>(frame[0]);
  const double start = ThreadCpuNs();
  for (size_t i = 0; i < n; ++i) {
    kelpo_schema_v1_wire_Header header = kelpo_schema_v1_wire_Header_init_zero;
    pb_istream_t stream = pb_istream_from_buffer(header_bytes, header_len);
    sink = pb_decode(&stream, kelpo_schema_v1_wire_Header_fields, &header) + header.seq;
  }
  return (ThreadCpuNs() - start) / static_cast<double>(n);
}

double PayloadNs(size_t n, size_t batch) {
  RequirePositive(n);
  RequirePositive(batch);
  const size_t kRun = batch;
  const std::string bytes(64, 'p');
  std::vector<wire::Payload> made;
  made.reserve(kRun);
  const double start = ThreadCpuNs();
  for (size_t done = 0; done < n;) {
    const size_t run = std::min(kRun, n - done);
    for (size_t i = 0; i < run; ++i) made.emplace_back(std::string_view(bytes));
    made.clear();
    done += run;
  }
  return (ThreadCpuNs() - start) / static_cast<double>(n);
}

double WireDecodeNs(size_t n) {
  RequirePositive(n);
  const std::string frame = wire::EncodeFrame(SampleMessage());
  const std::vector<uint8_t> stuffed = wire::CobsEncode(frame);
  const std::string_view chunk(reinterpret_cast<const char*>(stuffed.data()), stuffed.size());
  std::vector<uint8_t> scratch;
  const double start = ThreadCpuNs();
  for (size_t i = 0; i < n; ++i) {
    scratch.clear();
    if (!wire::CobsDecode(chunk, &scratch)) throw std::runtime_error("sample frame did not unstuff");
    wire::FrameView view;
    sink = static_cast<uint64_t>(wire::DecodeFrameView(
               std::string_view(reinterpret_cast<const char*>(scratch.data()), scratch.size()), &view)) +
           view.payload.size();
  }
  return (ThreadCpuNs() - start) / static_cast<double>(n);
}

}  // namespace

PYBIND11_MODULE(_creader_floor, m) {
  m.doc() = "The cost of each piece the receive paths cannot do without, in CPU ns per operation.";
  m.def("holder_ns", &HolderNs, py::arg("n"), py::arg("batch") = 2000);
  m.def("memoryview_ns", &MemoryviewNs, py::arg("n"));
  m.def("pb_decode_ns", &PbDecodeNs, py::arg("n"));
  m.def("payload_ns", &PayloadNs, py::arg("n"), py::arg("batch") = 2000);
  m.def("wire_decode_ns", &WireDecodeNs, py::arg("n"));
}
