#include "reader_py.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "codec_py.h"
#include "fork_guard.h"
#include "frame_columns_py.h"
#include "frame_py.h"
#include "integer_arg.h"
#include "interruptible_wait.h"
#include "log_route.h"
#include "transport/frame_columns.h"
#include "transport/message_inbox.h"
#include "transport/serial.h"
#include "transport/thread_annotations.h"

namespace py = pybind11;

namespace creader {
namespace {

using kelpo_schema::transport::Endpoint;
using kelpo_schema::transport::EndpointStats;
using kelpo_schema::transport::FrameColumns;
using kelpo_schema::transport::FramedFdEndpoint;
using kelpo_schema::transport::MessageInbox;
using kelpo_schema::transport::Mutex;
using kelpo_schema::transport::MutexLock;
using kelpo_schema::transport::SerialEndpoint;
using kelpo_schema::transport::WritePolicy;
using kelpo_schema::wire::Message;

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
// start and stop are serialised by `lifecycle_`, held only to change the
// phase and never by a thread that waits for the interpreter lock, so a
// thread that holds the interpreter lock may wait for it. No Python code runs
// while it is held: stop() lingers, running signal handlers, without it.
//
// A Reader inherited by a forked child refuses every use there (stop quietly
// does nothing) and is never torn down: its I/O thread lives only in the
// parent, and the locks it may have held at the fork would block for good.
class Reader {
 public:
  using Clock = FramedFdEndpoint::Clock;

  // How long stop() waits for queued frames while the device takes none.
  static constexpr std::chrono::seconds kStopIdleLimit{1};
  // How long stop() waits for them at most, however steadily the device
  // takes them: a slow peer must not hold up a stop, or the interpreter's
  // exit, for as long as it takes to read everything.
  static constexpr std::chrono::seconds kStopLingerLimit = kStopIdleLimit + std::chrono::seconds(2);

  // `log`: "stderr" or "logging" (LogRoute). `raw`: keep each read's bytes
  // as they came (poll_raw) instead of decoding frames.
  Reader(std::string path, size_t max_depth, std::string_view log, uint64_t max_bytes, bool raw)
      : path_(CheckedPath(std::move(path))),
        raw_(raw),
        log_route_(std::make_unique<LogRoute>(log, path_)),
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
    stop(/*interruptible=*/false);
  }

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Starts the I/O thread; with the inbox open again after a stop, callers
  // wait for frames again. A stop in progress on another thread is waited
  // for first; one on this thread (a signal handler calling in) is an error.
  void start() {
    CheckUsable();
    (void)WaitInterruptibly(kNoTimeLimit, [&](int slice_ms) {
      MutexLock lock(lifecycle_);
      if (!NoOtherStopLocked(lock, slice_ms)) return false;
      if (phase_ == Phase::kStopping) {
        throw std::runtime_error(
            "start() called while this thread is stopping the Reader (from a signal handler?); "
            "call it once stop() has returned");
      }
      if (phase_ == Phase::kStarted) return true;
      phase_ = Phase::kStarted;  // stays set if the thread cannot be created
      started_ = true;
      // The end of a replay stays final.
      if (!replay_ended_.load()) inbox_->Reopen();
      // A replayed file waits for its consumer: nothing is dropped.
      endpoint_->PaceReplays(
          [this](std::vector<Message>& batch, size_t first) { return inbox_->PushFitting(batch, first); });
      inbox_->SetRoomListener([this] { endpoint_->Wake(); });
      // Each read pass lands in the inbox under one lock with one wake-up.
      endpoint_->StartBatched(
          [this](std::vector<Message>& messages, Endpoint*) { inbox_->PushBatch(messages); },
          // Only the end of a replayed file is final: nothing more can arrive,
          // so waiting callers are released.
          [this](Endpoint*) {
            replay_ended_.store(true);
            inbox_->Close();
          },
          raw_ ? FramedFdEndpoint::Receive::kRawChunks : FramedFdEndpoint::Receive::kFrames);
      return true;
    });
  }

  // Writes out what was queued before the call while the device takes it,
  // for at most kStopLingerLimit, then stops. A signal handler that raises
  // during that wait ends it: the Reader is stopped all the same, and then
  // the exception propagates.
  //
  // lifecycle_ is held only to change phase_, never while signal handlers
  // run: a handler that calls stop() during this one returns at once (this
  // one completes the stop), and a stop() on another thread waits for this
  // one to end.
  void stop(bool interruptible = true) {
    if (Inherited()) return;  // the parent's Reader is not ours to stop
    bool ours = false;
    const auto claim = [&](int slice_ms) {
      MutexLock lock(lifecycle_);
      if (!NoOtherStopLocked(lock, slice_ms)) return false;
      if (phase_ == Phase::kStarted) {
        phase_ = Phase::kStopping;
        stopper_ = std::this_thread::get_id();
        ours = true;
      }
      return true;
    };
    if (interruptible) {
      (void)WaitInterruptibly(kNoTimeLimit, claim);
    } else {
      // The destructor: no other thread can be in a call on this Reader.
      py::gil_scoped_release release;
      while (!claim(kSignalCheckMs)) {
      }
    }
    if (!ours) return;  // not started, or stopping further up this thread
    const EndStopOnExit end_stop(*this);

    std::optional<py::error_already_set> interrupted;
    const auto linger_end = Clock::now() + kStopLingerLimit;
    const FramedFdEndpoint::SendMark mark = endpoint_->MarkSent();
    const auto drained = [&](int slice_ms) {
      const auto slice_end = std::min(linger_end, Clock::now() + std::chrono::milliseconds(slice_ms));
      return endpoint_->WaitDrained(mark, kStopIdleLimit, slice_end);
    };
    if (interruptible) {
      try {
        (void)WaitInterruptibly(MillisecondsUntil(linger_end), drained);
      } catch (py::error_already_set& error) {
        interrupted.emplace(std::move(error));
      }
    } else {
      // No signal handler may run here, so the drain is not interruptible.
      py::gil_scoped_release release;
      while (!drained(kSignalCheckMs) && Clock::now() < linger_end) {
      }
    }
    {
      py::gil_scoped_release release;
      // The driver's own queue is written out the same way, within the same bound.
      endpoint_->StopDelivering(kStopIdleLimit, linger_end);
      (void)endpoint_->DiscardQueued();  // counted: nothing is lost silently
      inbox_->Close();                   // releases every waiting poll_batch
      log_route_->log().Flush();  // nothing the I/O thread suppressed goes unreported
    }
    log_route_->Deliver();
    if (interrupted) throw std::move(*interrupted);
  }

  // Waits in slices that run signal handlers and hand queued log lines to
  // logging; poll_batch and poll_columns take their messages through it.
  std::vector<Message> TakeBatch(int timeout_ms, size_t max_frames) {
    CheckUsable();
    std::vector<Message> batch;
    WaitInterruptibly(
        std::max(timeout_ms, 0),
        [&](int slice_ms) {
          batch = inbox_->PopBatch(slice_ms, max_frames);
          return !batch.empty() || inbox_->Closed();
        },
        [&] { log_route_->Deliver(); });
    log_route_->Deliver();
    return batch;
  }

  py::list poll_batch(int timeout_ms, size_t max_frames) {
    RequireFrames("poll_batch");
    std::vector<Message> batch = TakeBatch(timeout_ms, max_frames);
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
      WaitInterruptibly(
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
    RequireFrames("frames");
    if (!started_ && !inbox_->Closed()) {
      throw std::runtime_error("Reader is not started: call start() first, or use it in a with block");
    }
  }

  // poll_batch as one FrameColumns: the payloads are copied once, into one
  // buffer, without the interpreter lock, and no object is made per frame.
  std::shared_ptr<FrameColumns> poll_columns(int timeout_ms, size_t max_frames) {
    RequireFrames("poll_columns");
    std::vector<Message> batch = TakeBatch(timeout_ms, max_frames);
    if (!batch.empty()) PutBackIfInterrupted([&] { return std::move(batch); });
    std::shared_ptr<FrameColumns> columns;
    {
      py::gil_scoped_release release;
      columns = std::make_shared<FrameColumns>(kelpo_schema::transport::ToColumns(batch));
    }
    return columns;
  }

  // A raw Reader's reads, oldest first, each as (rx_ns, bytes): the host's
  // wall-clock time of the read in nanoseconds since the epoch, and the
  // bytes exactly as they came.
  py::list poll_raw(int timeout_ms, size_t max_chunks) {
    if (!raw_) {
      throw std::runtime_error(
          "poll_raw(): this Reader decodes frames; make it with raw=True to get the bytes as they came");
    }
    std::vector<Message> batch = TakeBatch(timeout_ms, max_chunks);
    py::list chunks(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      chunks[i] = py::make_tuple(kelpo_schema::wire::ToNanoseconds(batch[i].timestamp),
                                 py::bytes(batch[i].payload.str()));
    }
    if (!batch.empty()) PutBackIfInterrupted([&] { return std::move(batch); });
    return chunks;
  }

  // Copies the payload once. Always the priority lane. With wait_ms 0 it
  // never waits; otherwise a full lane makes it wait for room, and after
  // wait_ms it raises TimeoutError with nothing queued.
  void send(uint32_t stream_id, uint32_t seq, long long ts_ns, std::string_view payload, int wait_ms) {
    CheckUsable();
    const Message message = MessageFrom(stream_id, seq, ts_ns, payload);
    if (wait_ms > 0) WaitForRoom(message, wait_ms);
    endpoint_->Send(message);
  }

  // True once every frame sent before the call is written to the device (at
  // once when none is queued); false after timeout_ms, at once while the
  // device is closed, or when frames were lost instead.
  bool flush(int timeout_ms) {
    CheckUsable();
    const FramedFdEndpoint::SendMark mark = FlushMark();
    auto result = FramedFdEndpoint::FlushResult::kPending;
    (void)WaitInterruptibly(std::max(timeout_ms, 0), [&](int slice_ms) {
      result = endpoint_->WaitWritten(mark, Clock::now() + std::chrono::milliseconds(slice_ms));
      return result != FramedFdEndpoint::FlushResult::kPending;
    });
    FlushEnded();
    log_route_->Deliver();
    return result == FramedFdEndpoint::FlushResult::kWritten;
  }

  // Queues the frame only if the send queue has room for it with nothing
  // evicted; with the interpreter lock held, no other sender can take that
  // room between the test and the queueing.
  bool try_send(uint32_t stream_id, uint32_t seq, long long ts_ns, std::string_view payload) {
    CheckUsable();
    const Message message = MessageFrom(stream_id, seq, ts_ns, payload);
    if (!endpoint_->WaitForRoom(message, Clock::time_point::min())) return false;
    endpoint_->Send(message);
    return true;
  }

  bool wait_connected(int timeout_ms) {
    CheckUsable();
    const bool connected = WaitInterruptibly(
        std::max(timeout_ms, 0),
        [&](int slice_ms) { return endpoint_->WaitConnected(Clock::now() + std::chrono::milliseconds(slice_ms)); },
        [&] { log_route_->Deliver(); });
    log_route_->Deliver();
    return connected;
  }

  // For creader.aio, which waits in the event loop instead: the descriptor
  // that an armed watch makes readable at the I/O thread's next progress.
  int progress_fd() {
    CheckUsable();
    const int fd = endpoint_->ProgressWatchFd();
    if (fd < 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    return fd;
  }

  void arm_progress() {
    CheckUsable();
    if (!endpoint_->ArmProgressWatch()) {
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    log_route_->Deliver();  // an event loop's only regular call into the Reader
  }

  // flush() in two steps, for a caller that waits elsewhere: the mark of what
  // has been sent so far, then whether it is written (True), lost or stuck
  // behind a closed device (False), or still on its way (None).
  py::tuple flush_mark() {
    CheckUsable();
    const FramedFdEndpoint::SendMark mark = FlushMark();
    return py::make_tuple(mark.priority, mark.bulk, mark.lost);
  }

  std::optional<bool> flush_state(const py::tuple& mark) {
    CheckUsable();
    if (mark.size() != 3) throw py::type_error("_flush_state(): mark must be what _flush_mark() returned");
    FramedFdEndpoint::SendMark sent;
    try {
      sent.priority = mark[0].cast<uint64_t>();
      sent.bulk = mark[1].cast<uint64_t>();
      sent.lost = mark[2].cast<uint64_t>();
    } catch (const py::cast_error&) {
      throw py::type_error("_flush_state(): mark must be what _flush_mark() returned");
    }
    switch (endpoint_->WaitWritten(sent, Clock::time_point::min())) {
      case FramedFdEndpoint::FlushResult::kWritten:
        FlushEnded();
        return true;
      case FramedFdEndpoint::FlushResult::kFailed:
        FlushEnded();
        return false;
      case FramedFdEndpoint::FlushResult::kPending:
        break;
    }
    return std::nullopt;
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

  py::dict stats() {
    CheckUsable();
    return StatsDict(endpoint_->Stats(), endpoint_->UsbState(), inbox_->Dropped(), endpoint_->RefusedOpens(),
                     log_route_->log().Suppressed());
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

  // A frame lost before a flush began is as unwritten as one lost while it
  // waits, so a flush answers for every loss since the previous flush ended
  // (or since the Reader was made), not only for those during its own wait.
  FramedFdEndpoint::SendMark FlushMark() const {
    FramedFdEndpoint::SendMark mark = endpoint_->MarkSent();
    mark.lost = lost_before_flush_;
    return mark;
  }
  void FlushEnded() { lost_before_flush_ = endpoint_->MarkSent().lost; }

  void RequireFrames(const char* call) const {
    if (raw_) {
      throw std::runtime_error(std::string(call) +
                               "(): this Reader was made with raw=True and yields the bytes as they came: "
                               "use poll_raw()");
    }
  }

  bool Inherited() const { return ForkGeneration() != fork_generation_; }

  // Where the Reader is in its life. kStopping lasts while one thread
  // writes out what was sent and joins the I/O thread.
  enum class Phase { kStopped, kStarted, kStopping };

  // With lifecycle_ held: waits up to `slice_ms` while another thread is
  // stopping the Reader; true once none is. A stop further up this thread
  // does not count: waiting for it would never end.
  bool NoOtherStopLocked(MutexLock& lock, int slice_ms) KELPO_REQUIRES(lifecycle_) {
    const std::thread::id self = std::this_thread::get_id();
    const auto deadline = Clock::now() + std::chrono::milliseconds(slice_ms);
    while (phase_ == Phase::kStopping && stopper_ != self) {
      if (lock.WaitUntil(stop_ended_, deadline) == std::cv_status::timeout) {
        return phase_ != Phase::kStopping || stopper_ == self;
      }
    }
    return true;
  }

  // Ends the stop that claimed kStopping, however it leaves stop().
  class EndStopOnExit {
   public:
    explicit EndStopOnExit(Reader& reader) : reader_(reader) {}
    EndStopOnExit(const EndStopOnExit&) = delete;
    EndStopOnExit& operator=(const EndStopOnExit&) = delete;
    ~EndStopOnExit() {
      {
        MutexLock lock(reader_.lifecycle_);  // with the interpreter lock: see the class comment
        reader_.phase_ = Phase::kStopped;
        reader_.started_ = false;
      }
      reader_.stop_ended_.notify_all();
    }

   private:
    Reader& reader_;
  };

  static int64_t MillisecondsUntil(Clock::time_point end) {
    return std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count());
  }

  void CheckUsable() const {
    if (Inherited()) {
      throw std::runtime_error(
          "this Reader was inherited from the parent process across fork() and cannot be used "
          "here: its I/O thread runs only in the parent; make a new Reader in the child");
    }
  }

  // Holds the interpreter lock except while it sleeps. No other Python
  // thread sends while it is held, so room seen with it held is still there
  // when the frame is queued.
  void WaitForRoom(const Message& message, int wait_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (!endpoint_->WaitForRoom(message, Clock::time_point::min())) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const bool room = left > 0 && WaitInterruptibly(left, [&](int slice_ms) {
        return endpoint_->WaitForRoom(message, Clock::now() + std::chrono::milliseconds(slice_ms));
      });
      if (!room) {
        PyErr_Format(PyExc_TimeoutError, "send: no room in the send queue within %d ms; nothing was queued",
                     wait_ms);
        throw py::error_already_set();
      }
    }
  }

  static py::dict StatsDict(const EndpointStats& s, const std::string& usb_state, uint64_t inbox_dropped,
                            uint64_t refused_opens, uint64_t diagnostics_suppressed);

  const std::string path_;
  const bool raw_;
  uint64_t lost_before_flush_ = 0;  // interpreter lock held
  const uint64_t fork_generation_ = ForkGeneration();
  std::unique_ptr<LogRoute> log_route_;  // outlives the endpoint that writes to it
  std::unique_ptr<MessageInbox> inbox_;
  std::unique_ptr<SerialEndpoint> endpoint_;
  Mutex lifecycle_;
  Phase phase_ KELPO_GUARDED_BY(lifecycle_) = Phase::kStopped;
  std::thread::id stopper_ KELPO_GUARDED_BY(lifecycle_);  // while kStopping
  std::condition_variable stop_ended_;                    // with lifecycle_
  std::atomic<bool> started_{false};  // phase_ is not kStopped; read anywhere
  std::atomic<bool> replay_ended_{false};  // set by the I/O thread
};

// Reader.frames(): yields frames one at a time until the Reader is stopped
// and drained, or until `timeout_ms` passes without a frame.
//
// It holds a reference to the Reader's Python object, so the Reader outlives
// it. (Not keep_alive<0, 1>: pybind11 applies that to the call's result even
// when the arguments failed to convert, and crashes on the missing result.)
class FrameIterator {
 public:
  FrameIterator(py::object owner, std::optional<int> timeout_ms)
      : owner_(std::move(owner)),
        reader_(owner_.cast<Reader&>()),
        timeout_ms_(timeout_ms ? std::max(*timeout_ms, 0) : kNoTimeLimit) {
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
  const py::object owner_;
  Reader& reader_;  // owned by owner_
  const int64_t timeout_ms_;
  bool ended_ = false;
};

// stats() runs often (a status line, a monitoring loop), so its dict is
// built with the C API from keys interned once, not from fresh key strings.
py::dict Reader::StatsDict(const EndpointStats& s, const std::string& usb_state, uint64_t inbox_dropped,
                           uint64_t refused_opens, uint64_t diagnostics_suppressed) {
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
    auto* interned = new PyObject*[kCounters + 2];
    interned[0] = PyUnicode_InternFromString("connected");
    interned[1] = PyUnicode_InternFromString("usb_state");
    for (size_t i = 0; i < kCounters; ++i) interned[i + 2] = PyUnicode_InternFromString(counters[i].first);
    for (size_t i = 0; i < kCounters + 2; ++i) {
      if (interned[i] == nullptr) throw py::error_already_set();
    }
    return interned;
  }();

  // Sized once for every key, so no insertion resizes it.
  auto d = py::reinterpret_steal<py::dict>(_PyDict_NewPresized(static_cast<Py_ssize_t>(kCounters + 2)));
  if (!d) throw py::error_already_set();
  const auto put = [&](PyObject* key, PyObject* value) {
    if (value == nullptr) throw py::error_already_set();
    const int failed = PyDict_SetItem(d.ptr(), key, value);
    Py_DECREF(value);
    if (failed != 0) throw py::error_already_set();
  };
  put(keys[0], Py_NewRef(s.connected ? Py_True : Py_False));
  put(keys[1], PyUnicode_DecodeUTF8(usb_state.data(), static_cast<Py_ssize_t>(usb_state.size()), "replace"));
  for (size_t i = 0; i < kCounters; ++i) put(keys[i + 2], PyLong_FromUnsignedLongLong(counters[i].second));
  return d;
}


}  // namespace

void RegisterReader(py::module_& m) {
  InstallForkHandler();

  py::class_<Reader> reader(m, "Reader", R"doc(A serial device read and written by a native I/O thread.

Reader(path, max_depth=4096, *, log="stderr", max_bytes=67108864, raw=False) opens the device at
`path` (raw, non-blocking); a device that is missing or goes away is not an
error: it shows as missing frames and is reopened in the background. A
regular file or a FIFO is opened read-only and read once, which replays a
capture no faster than its frames are collected, so none is dropped; frames
sent to it are discarded. A block device, a directory or a socket is never
opened. Received frames wait until collected; of those, at most the newest
`max_depth` frames and `max_bytes` payload bytes are kept (a single larger
frame is kept alone), and older ones are counted in dropped().

Use it as a context manager, which starts it and stops it:

    with Reader("/dev/ttyACM0") as reader:
        for frame in reader.frames():
            ...

Diagnostic lines (bad frames, a stalled link, a path that is missing or is
not a device, each said once) go to standard error, or with
log="logging" to the logger "creader" at WARNING; at most 10 a second, the
rest counted.

With raw=True nothing is decoded: poll_raw() returns each read as it came,
with the host's receive time (what a recorder keeps); the frame calls raise
RuntimeError.

Integer arguments take an int, or an object with __index__. Anything else
(a float, a str, None where None is not the default) and an int outside the
argument's range raise TypeError, and nothing changes. The ranges: timeouts
(timeout_ms, wait_ms) -2**31 to 2**31 - 1; counts (max_depth, max_frames,
max_chunks, max_bytes) 0 to 2**64 - 1; stream_id and seq 0 to 2**32 - 1;
ts_ns -2**63 to 2**63 - 1.

A Reader inherited by a forked child raises RuntimeError there; make a new
one in the child.)doc");
  // Registered before Reader's methods, so that frames() names it.
  py::class_<FrameIterator>(m, "FrameIterator", "The iterator that Reader.frames() returns.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &FrameIterator::next);
  reader
      .def(py::init([](std::string path, Integer<size_t> max_depth, std::string_view log,
                       Integer<uint64_t> max_bytes, bool raw) {
             return std::make_unique<Reader>(std::move(path), max_depth, log, max_bytes, raw);
           }),
           py::arg("path"),
           py::arg("max_depth") = 4096, py::kw_only(), py::arg("log") = "stderr",
           py::arg("max_bytes") = kDefaultMaxBytes, py::arg("raw") = false)
      .def("start", &Reader::start,
           "Start the I/O thread. Does nothing if already started. After stop(), the Reader\n"
           "starts again: the device is reopened, and poll_batch, frames() and fileno() wait\n"
           "for frames again (not after a replayed file has ended). Waits for a stop() in\n"
           "progress on another thread; raises RuntimeError when called during a stop() on\n"
           "the same thread (from a signal handler).")
      .def("stop", [](Reader& reader) { reader.stop(); },
           "Write out the frames sent before the call while the device takes them, then stop\n"
           "and join the I/O thread and close the device; waiting calls return at once, and\n"
           "until start() poll_batch never waits (frames already received are still\n"
           "returned). Returns once the frames are written, after 1 s in which the device\n"
           "took no byte, after 3 s in all however steadily it takes them, or at once when\n"
           "the device is closed; frames left are counted in stats()['out_discarded'].\n"
           "Ctrl-C ends the wait (the Reader still stops). Does nothing if not started.\n"
           "Called from a signal handler during another stop() on the same thread, it\n"
           "returns at once and that stop() completes; on another thread, it returns once\n"
           "that stop() has completed.")
      .def("poll_batch",
           [](Reader& reader, Integer<int> timeout_ms, Integer<size_t> max_frames) {
             return reader.poll_batch(timeout_ms, max_frames);
           },
           py::arg("timeout_ms"), py::arg("max_frames") = 0,
           "Return up to `max_frames` (0: all) received frames, oldest first, waiting up to\n"
           "`timeout_ms` ms for the first one (0 or less: no waiting). Returns an empty list\n"
           "on time-out. Ctrl-C interrupts the wait.")
      .def("send",
           [](Reader& reader, Integer<uint32_t> stream_id, Integer<uint32_t> seq, Integer<long long> ts_ns,
              std::string_view payload, Integer<int> wait_ms) {
             reader.send(stream_id, seq, ts_ns, payload, wait_ms);
           },
           py::arg("stream_id"), py::arg("seq"), py::arg("ts_ns"),
           py::arg("payload"), py::kw_only(), py::arg("wait_ms") = 0,
           "Queue one frame for the device. With wait_ms 0 it never waits: when 512 frames\n"
           "are already queued the oldest is given up (stats()['out_evicted']). With\n"
           "wait_ms > 0 a full queue makes it wait for room, interpreter lock released, and\n"
           "after wait_ms ms it raises TimeoutError with nothing queued. Ctrl-C interrupts\n"
           "the wait. Frames for a file or FIFO opened read-only are discarded\n"
           "(stats()['out_discarded']).")
      .def("flush", [](Reader& reader, Integer<int> timeout_ms) { return reader.flush(timeout_ms); },
           py::arg("timeout_ms"),
           "Wait until every frame sent before the call is written to the device. True when\n"
           "it is (at once if nothing is queued); False after timeout_ms ms, at once while\n"
           "the device is closed, or when frames were lost instead: any frame given up since\n"
           "the previous flush ended, even before this call began (see stats()). Ctrl-C\n"
           "interrupts the wait.")
      .def("try_send", &Reader::try_send, py::arg("stream_id"), py::arg("seq"), py::arg("ts_ns"),
           py::arg("payload"),
           "Queue one frame only if the send queue has room for it with nothing given up;\n"
           "True if it was queued, False (nothing queued) if the queue is full. Never waits.\n"
           "creader.aio.send waits for room this way without blocking the event loop.")
      .def("wait_connected", &Reader::wait_connected, py::arg("timeout_ms"),
           "Wait until the device is open; True when it is (at once if it already is),\n"
           "False after timeout_ms ms. Interpreter lock released; Ctrl-C interrupts the\n"
           "wait. The link is opened by a started Reader: a Reader never started, or\n"
           "stopped, waits its whole timeout unless the device is open already.")
      .def("_progress_fd", &Reader::progress_fd,
           "For creader.aio: a descriptor that turns readable at the I/O thread's next\n"
           "progress (frames written, room made, the link opened or closed) once armed by\n"
           "_arm_progress(). Owned by the Reader: do not read it or close it.")
      .def("_arm_progress", &Reader::arm_progress,
           "For creader.aio: empty _progress_fd() and arm it for the next progress. Arm,\n"
           "then test what you wait for, then wait for the descriptor.")
      .def("_flush_mark", &Reader::flush_mark,
           "For creader.aio: a mark of the frames sent so far, for _flush_state().")
      .def("_flush_state", &Reader::flush_state, py::arg("mark"),
           "For creader.aio: flush() without waiting, for the frames sent before `mark`:\n"
           "True once written, False when lost or while the device is closed, None while\n"
           "still on their way.")
      .def("dropped", &Reader::dropped,
           "The number of received frames given up because max_depth frames or max_bytes\n"
           "payload bytes were already waiting. A replayed file or FIFO waits instead.")
      .def("poll_columns",
           [](Reader& reader, Integer<int> timeout_ms, Integer<size_t> max_frames) {
             return reader.poll_columns(timeout_ms, max_frames);
           },
           py::arg("timeout_ms"), py::arg("max_frames") = 0,
           "poll_batch as one FrameColumns: the same frames, order and drop count, with no "
           "object per frame.")
      .def("poll_raw",
           [](Reader& reader, Integer<int> timeout_ms, Integer<size_t> max_chunks) {
             return reader.poll_raw(timeout_ms, max_chunks);
           },
           py::arg("timeout_ms"), py::arg("max_chunks") = 0,
           "For a Reader made with raw=True: up to `max_chunks` (0: all) reads, oldest first,\n"
           "each as (rx_ns, data): the host's wall-clock time of the read (nanoseconds since\n"
           "the epoch, as time.time_ns()) and the bytes exactly as they came, bad frames and\n"
           "all. Waits like poll_batch. max_depth and max_bytes bound the reads kept, counted\n"
           "in dropped() beyond them.")
      .def("stats", &Reader::stats,
           "Counters of the link, of received and of sent frames, as a dict; cheap (no\n"
           "round trip to the I/O thread) and still valid after stop(). Every frame that\n"
           "send() accepted is counted once among frames_out, out_evicted, out_shed,\n"
           "out_filtered, out_discarded and out_queued.")
      .def("frames", [](py::object self, std::optional<Integer<int>> timeout_ms) {
             return FrameIterator(std::move(self), timeout_ms ? std::optional<int>(*timeout_ms) : std::nullopt);
           },
           py::arg("timeout_ms") = py::none(),
           "Iterate over received frames as they arrive, one at a time, until the Reader\n"
           "is stopped (or a replayed file ends) and every frame received before is read,\n"
           "or, with `timeout_ms`, until no frame arrives for that long. Frames are taken\n"
           "one by one, so leaving the loop early leaves the rest in the Reader. Ctrl-C\n"
           "interrupts the wait. Raises RuntimeError if the Reader was never started.")
      .def("fileno", &Reader::fileno,
           "A descriptor for select() and event loops: readable while received frames wait,\n"
           "and from stop() until start() (or for good once a replayed file has ended; see\n"
           "exhausted()). Owned by the Reader: do not read it or close it.")
      .def("exhausted", &Reader::exhausted,
           "True when the Reader has been stopped and not started again (or a replayed file\n"
           "has ended) and no received frame is waiting: poll_batch no longer waits, and\n"
           "frames() ends.")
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
}

}  // namespace creader
