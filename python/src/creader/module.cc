// The _creader extension module: Frame, deframe, Deframer and Reader.
//
// Native work runs without the interpreter lock; the lock is held only to
// convert arguments and to build Python objects.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/message.h"
#include "fork_guard.h"
#include "interruptible_wait.h"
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
  const Message& message() const { return message_; }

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

// The one Message that send and encode both build from Python's arguments.
Message MessageFrom(uint32_t stream_id, uint32_t seq, long long ts_ns, std::string_view payload) {
  Message message;
  message.stream_id = stream_id;
  message.seq = seq;
  message.timestamp.seconds = ts_ns / 1000000000;  // truncated toward zero
  message.timestamp.nanos = static_cast<int32_t>(ts_ns - message.timestamp.seconds * 1000000000);
  message.payload = Payload(payload);
  return message;
}

py::bytes Encode(uint32_t stream_id, uint32_t seq, long long ts_ns, std::string_view payload) {
  const std::vector<uint8_t> framed =
      kelpo_schema::transport::EncodeFramed(MessageFrom(stream_id, seq, ts_ns, payload));
  return py::bytes(reinterpret_cast<const char*>(framed.data()), framed.size());
}

// Payload bytes of unread frames a Reader keeps unless told otherwise: room
// for a long burst of large frames, yet a bound on what an unpolled Reader
// can be made to hold.
constexpr uint64_t kDefaultMaxBytes = 64u << 20;

// Joins one serial device to Python: the endpoint's I/O thread reads,
// decodes and writes frames without the interpreter lock; Python collects
// received frames in batches from the inbox.
//
// `max_depth` bounds, oldest dropped first, the inbox of received frames
// (counted in dropped()) and the endpoint's bulk lane; `max_bytes` bounds the
// inbox's payload bytes too. send() never marks a message bulk, so sends
// always take the priority lane, which keeps its own fixed bound; max_depth
// does not limit them.
//
// start and stop are serialised by `lifecycle_`, which is only ever waited
// for with the interpreter lock released, so its holder can never be stuck
// behind a thread that holds the lock and wants the guard.
//
// A Reader inherited by a forked child refuses every use there (stop quietly
// does nothing) and is never torn down: its I/O thread lives only in the
// parent, and the locks it may have held at the fork would block for good.
class Reader {
 public:
  // `log`: "stderr" or "logging" (LogRoute).
  Reader(std::string path, size_t max_depth, uint64_t max_bytes, std::string_view log)
      : path_(CheckedPath(std::move(path))),
        log_route_(std::make_unique<creader::LogRoute>(log)),
        inbox_(std::make_unique<MessageInbox>(PolicyFor(max_depth, max_bytes))),
        endpoint_(std::make_unique<SerialEndpoint>(path_, PolicyFor(max_depth, max_bytes),
                                                   [] { return SerialEndpoint::ReadUsbState(); },
                                                   log_route_->log())) {}

  // Runs with the interpreter lock held (deallocation), which stop releases
  // while the I/O thread is joined: the handler can never outlive the inbox.
  ~Reader() {
    if (Inherited()) {
      // Leaked on purpose: freeing them would join a thread that is not
      // here and take locks that may never be released. Their descriptors
      // are close-on-exec.
      (void)endpoint_.release();
      (void)inbox_.release();
      (void)log_route_.release();
      return;
    }
    stop();
  }

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void start() {
    CheckUsable();
    py::gil_scoped_release release;
    MutexLock lock(lifecycle_);
    if (started_) return;
    started_ = true;  // stays set if the thread cannot be created
    endpoint_->Start([this](Message message, Endpoint*) { inbox_->Push(std::move(message)); },
                     // Only the end of a replayed file is final: nothing more
                     // can arrive, so waiting callers are released.
                     [this](Endpoint*) { inbox_->Close(); });
  }

  void stop() {
    if (Inherited()) return;  // the parent's Reader is not ours to stop
    {
      py::gil_scoped_release release;
      MutexLock lock(lifecycle_);
      if (!started_) return;
      endpoint_->Stop();
      inbox_->Close();  // releases every waiting poll_batch
      started_ = false;
      log_route_->log().Flush();  // nothing the I/O thread suppressed goes unreported
    }
    log_route_->Deliver();
  }

  py::list poll_batch(int timeout_ms, size_t max_frames) {
    CheckUsable();
    std::vector<Message> batch;
    creader::WaitInterruptibly(
        std::max(timeout_ms, 0),
        [&](int slice_ms) {
          batch = inbox_->PopBatch(slice_ms, max_frames);
          return !batch.empty() || inbox_->Closed();
        },
        [&] { log_route_->Deliver(); });
    log_route_->Deliver();
    py::list frames = ToFrameList(batch);
    if (!frames.empty()) {
      PutBackIfInterrupted([&] {
        std::vector<Message> messages;
        messages.reserve(frames.size());
        for (const py::handle frame : frames) messages.push_back(frame.cast<const Frame&>().message());
        return messages;
      });
    }
    return frames;
  }

  // A signal that came while frames were being taken would otherwise be
  // raised by the interpreter just after the call returns, and the frames
  // lost with its result. So its handler runs here, last, and if it raises,
  // the messages of the frames (from `taken()`) go back to the inbox.
  template <typename Taken>
  void PutBackIfInterrupted(Taken taken) {
    if (PyErr_CheckSignals() == 0) return;
    py::error_already_set raised;
    inbox_->PutBack(taken());
    throw raised;
  }

  // One message, waiting up to `timeout_ms` (kNoTimeLimit: no limit); none
  // on time-out, or once the inbox is closed and empty. One at a time, so an
  // abandoned iterator never holds frames that nobody will see.
  std::optional<Message> TakeOne(int64_t timeout_ms) {
    CheckUsable();
    // Taking a waiting frame needs no wait, so it keeps the interpreter lock.
    std::vector<Message> one = inbox_->PopBatch(0, 1);
    if (one.empty() && timeout_ms != 0 && !inbox_->Closed()) {
      creader::WaitInterruptibly(
          timeout_ms,
          [&](int slice_ms) {
            one = inbox_->PopBatch(slice_ms, 1);
            return !one.empty() || inbox_->Closed();
          },
          [&] { log_route_->Deliver(); });
      log_route_->Deliver();
    }
    if (one.empty()) return std::nullopt;
    return std::move(one.front());
  }

  // For frames(): an iterator over a Reader that was never started would
  // wait for good.
  void CheckIterable() {
    CheckUsable();
    if (!started_ && !inbox_->Closed()) {
      throw std::runtime_error("Reader is not started: call start() first, or use it in a with block");
    }
  }

  // Copies the payload once; never waits for the device. Always the
  // priority lane.
  void send(uint32_t stream_id, uint32_t seq, long long ts_ns, std::string_view payload) {
    CheckUsable();
    endpoint_->Send(MessageFrom(stream_id, seq, ts_ns, payload));
  }

  unsigned long long dropped() {
    CheckUsable();
    return inbox_->Dropped();
  }

  bool exhausted() {
    CheckUsable();
    return inbox_->Exhausted();
  }

  int fileno() {
    CheckUsable();
    const int fd = inbox_->ReadyFd();
    if (fd < 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    return fd;
  }

  py::str repr() const {
    const auto path = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(path_.data(), static_cast<Py_ssize_t>(path_.size())));
    if (!path) throw py::error_already_set();
    if (Inherited()) {
      return py::str("<_creader.Reader path={!r} inherited from the parent process: unusable>").format(path);
    }
    return py::str("<_creader.Reader path={!r} started={} connected={}>")
        .format(path, started_.load(), endpoint_->Connected());
  }

 private:
  // As os.open does: a name cut at a NUL character would open another file.
  static std::string CheckedPath(std::string path) {
    if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return path;
  }

  // The inbox applies max_bytes beside max_depth; the bulk lane ignores it.
  static WritePolicy PolicyFor(size_t max_depth, uint64_t max_bytes) {
    WritePolicy policy = WritePolicy::DropOldest(max_depth);
    policy.max_bytes = max_bytes;
    return policy;
  }

  bool Inherited() const { return creader::ForkGeneration() != fork_generation_; }

  void CheckUsable() const {
    if (Inherited()) {
      throw std::runtime_error(
          "this Reader was inherited from the parent process across fork() and cannot be used "
          "here: its I/O thread runs only in the parent; make a new Reader in the child");
    }
  }

  const std::string path_;
  const uint64_t fork_generation_ = creader::ForkGeneration();
  std::unique_ptr<creader::LogRoute> log_route_;  // outlives the endpoint that writes to it
  std::unique_ptr<MessageInbox> inbox_;
  std::unique_ptr<SerialEndpoint> endpoint_;
  std::atomic<bool> started_{false};  // written under lifecycle_, read anywhere
  Mutex lifecycle_;
};

// Reader.frames(): yields frames one at a time until the Reader is stopped
// and drained, or until `timeout_ms` passes without a frame.
class FrameIterator {
 public:
  FrameIterator(Reader& reader, std::optional<int> timeout_ms)
      : reader_(reader), timeout_ms_(timeout_ms ? std::max(*timeout_ms, 0) : creader::kNoTimeLimit) {
    reader_.CheckIterable();
  }

  std::unique_ptr<Frame> next() {
    if (!ended_) {
      if (std::optional<Message> message = reader_.TakeOne(timeout_ms_)) {
        auto frame = std::make_unique<Frame>(std::move(*message));
        reader_.PutBackIfInterrupted([&] { return std::vector<Message>{frame->message()}; });
        return frame;
      }
      ended_ = true;  // an ended iterator stays ended
    }
    throw py::stop_iteration();
  }

 private:
  Reader& reader_;  // kept alive by the binding
  const int64_t timeout_ms_;
  bool ended_ = false;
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

  creader::InstallForkHandler();

  py::class_<Reader> reader(m, "Reader", R"doc(A serial device read and written by a native I/O thread.

Reader(path, max_depth=4096, *, max_bytes=67108864, log="stderr") opens the device at
`path` (raw, non-blocking); a device that is missing or goes away is not an
error: it shows as missing frames and is reopened in the background. A
regular file is opened read-only and read once, which replays a capture;
frames sent to it are discarded. Received frames wait until collected; of
those, at most the newest `max_depth` frames and `max_bytes` payload bytes
are kept (a single larger frame is kept alone), and older ones are counted
in dropped().

Use it as a context manager, which starts it and stops it:

    with Reader("/dev/ttyACM0") as reader:
        for frame in reader.frames():
            ...

Diagnostic lines (bad frames, a stalled link) go to standard error, or with
log="logging" to the logger "creader" at WARNING; at most 10 a second, the
rest counted.

A Reader inherited by a forked child raises RuntimeError there; make a new
one in the child.)doc");
  // Registered before Reader's methods, so that frames() names it.
  py::class_<FrameIterator>(m, "FrameIterator", "The iterator that Reader.frames() returns.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &FrameIterator::next);
  reader
      .def(py::init<std::string, size_t, uint64_t, std::string_view>(), py::arg("path"),
           py::arg("max_depth") = 4096, py::kw_only(), py::arg("max_bytes") = kDefaultMaxBytes,
           py::arg("log") = "stderr")
      .def("start", &Reader::start,
           "Start the I/O thread. Does nothing if already started.")
      .def("stop", &Reader::stop,
           "Stop and join the I/O thread and close the device. Waiting calls return at once,\n"
           "and from now on poll_batch never waits: frames already received are still\n"
           "returned. Does nothing if not started.")
      .def("poll_batch", &Reader::poll_batch, py::arg("timeout_ms"), py::arg("max_frames") = 0,
           "Return up to `max_frames` (0: all) received frames, oldest first, waiting up to\n"
           "`timeout_ms` ms for the first one (0 or less: no waiting). Returns an empty list\n"
           "on time-out. Ctrl-C interrupts the wait.")
      .def("send", &Reader::send, py::arg("stream_id"), py::arg("seq"), py::arg("ts_ns"),
           py::arg("payload"),
           "Queue one frame for the device and return at once, without waiting for it.\n"
           "Frames the device cannot take (closed when their turn comes, or a file opened\n"
           "read-only) are dropped.")
      .def("dropped", &Reader::dropped,
           "The number of received frames given up because max_depth frames or max_bytes\n"
           "payload bytes were already waiting.")
      .def("frames", [](Reader& reader, std::optional<int> timeout_ms) {
             return FrameIterator(reader, timeout_ms);
           },
           py::arg("timeout_ms") = py::none(), py::keep_alive<0, 1>(),
           "Iterate over received frames as they arrive, one at a time, until the Reader\n"
           "is stopped (or a replayed file ends) and every frame received before is read,\n"
           "or, with `timeout_ms`, until no frame arrives for that long. Frames are taken\n"
           "one by one, so leaving the loop early leaves the rest in the Reader. Ctrl-C\n"
           "interrupts the wait. Raises RuntimeError if the Reader was never started.")
      .def("fileno", &Reader::fileno,
           "A descriptor for select() and event loops: readable while received frames wait,\n"
           "and for good once the Reader is stopped or a replayed file has ended (see\n"
           "exhausted()). Owned by the Reader: do not read it or close it.")
      .def("exhausted", &Reader::exhausted,
           "True when the Reader has been stopped (or a replayed file has ended) and no\n"
           "received frame is waiting: poll_batch no longer waits, and frames() ends.")
      .def("__enter__", [](py::object self) {
             self.cast<Reader&>().start();
             return self;
           },
           "Start the Reader and return it.")
      .def("__exit__", [](Reader& reader, const py::object&, const py::object&, const py::object&) {
             reader.stop();
           },
           py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
           "Stop the Reader; exceptions propagate.")
      .def("__repr__", &Reader::repr);

  m.def("deframe", &Deframe, py::arg("data"),
        "Cut `data` into frames. Returns (frames, consumed): the frames of every complete,\n"
        "valid chunk in stream order, and the bytes consumed, up to and including the last\n"
        "zero byte. Keep data[consumed:] and put it in front of the next piece. Bad chunks\n"
        "are skipped with a line on stderr.");
  m.def("encode", &Encode, py::arg("stream_id"), py::arg("seq"), py::arg("ts_ns"), py::arg("payload"),
        "One complete stuffed frame, trailing zero byte included, exactly as send() writes it.");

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
