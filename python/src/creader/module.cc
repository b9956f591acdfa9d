// The _creader extension module: Frame, deframe, Deframer and Reader.
//
// Native work runs without the interpreter lock; the lock is held only to
// convert arguments and to build Python objects.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/message.h"
#include "log_route.h"
#include "transport/framing.h"
#include "transport/message_inbox.h"
#include "transport/serial.h"
#include "transport/stream_deframer.h"
#include "transport/thread_annotations.h"

namespace py = pybind11;

namespace {

using kelpo_schema::transport::DeframeCounts;
using kelpo_schema::transport::Endpoint;
using kelpo_schema::transport::MessageInbox;
using kelpo_schema::transport::Mutex;
using kelpo_schema::transport::MutexLock;
using kelpo_schema::transport::SerialEndpoint;
using kelpo_schema::transport::StreamDeframer;
using kelpo_schema::transport::WritePolicy;
using kelpo_schema::wire::Message;
using kelpo_schema::wire::Payload;

// The read-only Python record of one received frame. Owns its Message; the
// payload bytes are shared, never copied, and never change.
class Frame {
 public:
  explicit Frame(Message message) : message_(std::move(message)) {}

  uint32_t stream_id() const { return message_.stream_id; }
  uint32_t seq() const { return message_.seq; }
  // Wraps on overflow rather than invoking undefined behaviour.
  int64_t ts_ns() const {
    const uint64_t seconds = static_cast<uint64_t>(message_.timestamp.seconds);
    const uint64_t nanos = static_cast<uint64_t>(static_cast<int64_t>(message_.timestamp.nanos));
    return static_cast<int64_t>(seconds * 1000000000ULL + nanos);
  }
  const std::string& payload() const { return message_.payload.str(); }

 private:
  const Message message_;
};

// Moves each message into a new Python Frame; payloads are not copied. The
// Frame is built once on the heap and handed over, so its Message is never
// copied either.
py::list ToFrameList(std::vector<Message>& messages) {
  py::list frames(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    frames[i] = py::cast(std::make_unique<Frame>(std::move(messages[i])));
  }
  return frames;
}

// `data` views the argument's own bytes (bytes, bytearray, or a str's UTF-8
// form), so the copy into the receive buffer is the only one.
std::tuple<py::list, size_t> Deframe(std::string_view data) {
  std::vector<uint8_t> buffer(data.begin(), data.end());
  std::vector<Message> messages;
  {
    py::gil_scoped_release release;
    messages = kelpo_schema::transport::ExtractFrames(buffer);
  }
  const size_t consumed = data.size() - buffer.size();
  return {ToFrameList(messages), consumed};
}

// deframe for a stream read in pieces: the incomplete tail stays here between
// feeds, capped like the Reader's receive buffer, and drops are counted by
// cause.
//
// Calls are serialised by `mu_`, which is only ever waited for with the
// interpreter lock released.
class Deframer {
 public:
  // `log`: "stderr" or "logging" (LogRoute).
  explicit Deframer(std::string_view log)
      : log_route_(log), deframer_(kelpo_schema::transport::kMaxRxBufferBytes, log_route_.log()) {}

  Deframer(const Deframer&) = delete;
  Deframer& operator=(const Deframer&) = delete;

  py::list feed(std::string_view data) {
    // Copied while the lock is held: a bytearray may be resized by another
    // thread once it is released.
    const std::vector<uint8_t> piece(data.begin(), data.end());
    std::vector<Message> messages;
    {
      py::gil_scoped_release release;
      MutexLock lock(mu_);
      messages = deframer_.Feed(piece.data(), piece.size());
      bytes_ += piece.size();
      frames_ += messages.size();
    }
    log_route_.Deliver();
    return ToFrameList(messages);
  }

  py::dict stats() {
    DeframeCounts counts;
    uint64_t bytes, frames, tail_bytes;
    {
      py::gil_scoped_release release;
      MutexLock lock(mu_);
      counts = deframer_.counts();
      bytes = bytes_;
      frames = frames_;
      tail_bytes = deframer_.pending().size();
    }
    log_route_.Deliver();
    py::dict stats;
    stats["frames"] = frames;
    stats["bytes"] = bytes;
    stats["bad_cobs"] = counts.bad_cobs;
    stats["bad_frame"] = counts.bad_frame;
    stats["bad_header"] = counts.bad_header;
    stats["overflow_bytes"] = counts.overflow_bytes;
    stats["tail_bytes"] = tail_bytes;
    stats["diagnostics_suppressed"] = log_route_.log().Suppressed();
    return stats;
  }

 private:
  creader::LogRoute log_route_;  // outlives the deframer that writes to it
  Mutex mu_;
  StreamDeframer deframer_ KELPO_GUARDED_BY(mu_);
  uint64_t bytes_ KELPO_GUARDED_BY(mu_) = 0;
  uint64_t frames_ KELPO_GUARDED_BY(mu_) = 0;
};

// Joins one serial device to Python: the endpoint's I/O thread reads,
// decodes and writes frames without the interpreter lock; Python collects
// received frames in batches from the inbox.
//
// `max_depth` bounds, oldest dropped first, the inbox of received frames
// (counted in dropped()) and the endpoint's bulk lane. send() never marks a
// message bulk, so sends always take the priority lane, which keeps its own
// fixed bound; max_depth does not limit them.
//
// start and stop are serialised by `lifecycle_`, which is only ever waited
// for with the interpreter lock released, so its holder can never be stuck
// behind a thread that holds the lock and wants the guard.
class Reader {
 public:
  // `log`: "stderr" or "logging" (LogRoute).
  Reader(std::string path, size_t max_depth, std::string_view log)
      : log_route_(log),
        inbox_(WritePolicy::DropOldest(max_depth)),
        endpoint_(std::move(path), WritePolicy::DropOldest(max_depth),
                  [] { return SerialEndpoint::ReadUsbState(); }, log_route_.log()) {}

  // Runs with the interpreter lock held (deallocation), which stop releases
  // while the I/O thread is joined: the handler can never outlive the inbox.
  ~Reader() { stop(); }

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void start() {
    py::gil_scoped_release release;
    MutexLock lock(lifecycle_);
    if (started_) return;
    started_ = true;  // stays set if the thread cannot be created
    endpoint_.Start([this](Message message, Endpoint*) { inbox_.Push(std::move(message)); },
                    [](Endpoint*) {});
  }

  void stop() {
    {
      py::gil_scoped_release release;
      MutexLock lock(lifecycle_);
      if (!started_) return;
      endpoint_.Stop();
      inbox_.Close();  // releases every waiting poll_batch
      started_ = false;
      log_route_.log().Flush();  // nothing the I/O thread suppressed goes unreported
    }
    log_route_.Deliver();
  }

  py::list poll_batch(int timeout_ms, size_t max_frames) {
    std::vector<Message> batch;
    {
      py::gil_scoped_release release;
      batch = inbox_.PopBatch(timeout_ms, max_frames);
    }
    log_route_.Deliver();
    return ToFrameList(batch);
  }

  // Copies the payload once; never waits for the device. Always the
  // priority lane.
  void send(uint32_t stream_id, uint32_t seq, long long ts_ns, std::string_view payload) {
    Message message;
    message.stream_id = stream_id;
    message.seq = seq;
    message.timestamp.seconds = ts_ns / 1000000000;  // truncated toward zero
    message.timestamp.nanos = static_cast<int32_t>(ts_ns - message.timestamp.seconds * 1000000000);
    message.payload = Payload(payload);
    endpoint_.Send(message);
  }

  unsigned long long dropped() const { return inbox_.Dropped(); }

 private:
  creader::LogRoute log_route_;  // outlives the endpoint that writes to it
  MessageInbox inbox_;
  SerialEndpoint endpoint_;
  Mutex lifecycle_;
  bool started_ KELPO_GUARDED_BY(lifecycle_) = false;
};

}  // namespace

PYBIND11_MODULE(_creader, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Native GIL-free CDC-ACM frame reader for kelpo_schema.";

  py::class_<Frame>(m, "Frame", py::buffer_protocol())
      .def_buffer([](const Frame& frame) {
        const std::string& bytes = frame.payload();
        return py::buffer_info(reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<py::ssize_t>(bytes.size()), /*readonly=*/true);
      })
      .def_property_readonly("stream_id", &Frame::stream_id)
      .def_property_readonly("seq", &Frame::seq)
      .def_property_readonly("ts_ns", &Frame::ts_ns)
      .def_property_readonly("payload",
                             [](const py::object& self) -> py::object { return py::memoryview(self); });

  py::class_<Reader>(m, "Reader")
      .def(py::init<std::string, size_t, std::string_view>(), py::arg("path"), py::arg("max_depth") = 4096,
           py::kw_only(), py::arg("log") = "stderr")
      .def("start", &Reader::start)
      .def("stop", &Reader::stop)
      .def("poll_batch", &Reader::poll_batch, py::arg("timeout_ms"), py::arg("max_frames") = 0)
      .def("send", &Reader::send, py::arg("stream_id"), py::arg("seq"), py::arg("ts_ns"),
           py::arg("payload"))
      .def("dropped", &Reader::dropped);

  m.def("deframe", &Deframe, py::arg("data"));

  py::class_<Deframer>(m, "Deframer",
                       "Cuts a stream read in pieces into frames, keeping the incomplete tail.\n\n"
                       "log: \"stderr\" (default) or \"logging\" (logger \"creader\", WARNING) for\n"
                       "the lines about dropped chunks; at most 10 a second, the rest counted.")
      .def(py::init<std::string_view>(), py::kw_only(), py::arg("log") = "stderr")
      .def("feed", &Deframer::feed, py::arg("data"),
           "The frames completed by `data` (str, bytes or bytearray), in stream order.\n\n"
           "An incomplete frame at the end is kept for the next call; bytes without a\n"
           "delimiter beyond 4 MiB are given up and counted in overflow_bytes. Costs\n"
           "time in proportion to len(data). The interpreter lock is released while\n"
           "it scans.")
      .def("stats", &Deframer::stats,
           "Counts since construction: frames, bytes (fed), bad_cobs, bad_frame\n"
           "(length or checksum), bad_header, overflow_bytes, tail_bytes (held for an\n"
           "incomplete frame) and diagnostics_suppressed.");
}
