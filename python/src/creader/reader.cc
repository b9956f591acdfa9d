#include "reader.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "codec_py.h"
#include "frame_py.h"
#include "integer_arg.h"
#include "interpreter_exit.h"
#include "interruptible_wait.h"
#include "reader_stats_py.h"

namespace py = pybind11;

namespace creader {
namespace {

namespace transport = kelpo_schema::transport;

// As os.open does: a name cut at a NUL character would open another file.
std::string CheckedPath(std::string path) {
  if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  return path;
}

// The inbox applies max_bytes beside max_depth; the bulk lane ignores it.
transport::WritePolicy PolicyFor(size_t max_depth, uint64_t max_bytes) {
  transport::WritePolicy policy = transport::WritePolicy::DropOldest(max_depth);
  policy.max_bytes = max_bytes;
  return policy;
}

int64_t MillisecondsUntil(Reader::SteadyClock::time_point end) {
  return std::max<int64_t>(
      0, std::chrono::ceil<std::chrono::milliseconds>(end - Reader::SteadyClock::now()).count());
}

// `ms` milliseconds from now.
Reader::SteadyClock::time_point In(int ms) {
  return Reader::SteadyClock::now() + std::chrono::milliseconds(ms);
}

// Raises OSError from errno for a descriptor that could not be made.
int DescriptorOrRaise(int fd) {
  if (fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  return fd;
}

}  // namespace

Reader::Reader(std::string path, size_t max_depth, std::string_view log, uint64_t max_bytes, bool raw)
    : path_(CheckedPath(std::move(path))),
      raw_(raw),
      log_route_(std::make_unique<LogRoute>(log, path_)),
      inbox_(std::make_unique<transport::MessageInbox>(PolicyFor(max_depth, max_bytes))),
      endpoint_(std::make_unique<transport::SerialEndpoint>(
          path_, PolicyFor(max_depth, max_bytes), [] { return transport::SerialEndpoint::ReadUsbState(); },
          log_route_->log())),
      inbox_tally_(log_route_->log().AddTally(
          "kelpo-schema: inbox full: dropped ",
          raw ? " oldest reads unread (poll sooner, or raise max_depth or max_bytes)"
              : " oldest frames unread (poll sooner, or raise max_depth or max_bytes)")) {}

Reader::~Reader() {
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

// ---- Start and stop

void Reader::start() {
  CheckUsable();
  // Quiet from the start of the exit on, even when a VirtualDevice made
  // before this start goes away in its own exit hook.
  RunExitHookFirst();
  (void)WaitInterruptibly(kNoTimeLimit, [&](int slice_ms) {
    return lifecycle_.TryStart(slice_ms, [this] { StartEndpoint(); }) != ReaderLifecycle::Outcome::kWaiting;
  });
}

void Reader::StartEndpoint() {
  using Receive = transport::FramedFdEndpoint::Receive;
  // The end of a replay stays final.
  if (!replay_ended_.load()) inbox_->Reopen();
  // A replayed file waits for its consumer: nothing is dropped.
  endpoint_->PaceReplays(
      [this](std::vector<Message>& batch, size_t first) { return inbox_->PushFitting(batch, first); });
  inbox_->SetRoomListener([this] { endpoint_->Wake(); });
  // Each read pass lands in the inbox under one lock with one wake-up.
  endpoint_->StartBatched(
      [this](std::vector<Message>& messages, transport::Endpoint*) {
        inbox_->PushBatch(messages);
        TellInboxDrops();
      },
      // Only the end of a replayed file is final: nothing more can arrive,
      // so waiting callers are released.
      [this](transport::Endpoint*) {
        replay_ended_.store(true);
        inbox_->Close();
      },
      raw_ ? Receive::kRawChunks : Receive::kFrames);
}

void Reader::stop(bool interruptible) {
  if (Inherited()) return;  // the parent's Reader is not ours to stop
  using Outcome = ReaderLifecycle::Outcome;
  Outcome claim = Outcome::kWaiting;
  const auto claimed = [&](int slice_ms) {
    claim = lifecycle_.TryClaimStop(slice_ms);
    return claim != Outcome::kWaiting;
  };
  if (interruptible) {
    (void)WaitInterruptibly(kNoTimeLimit, claimed);
  } else {
    // The destructor: no other thread can be in a call on this Reader.
    WithoutInterpreterLock([&] {
      while (!claimed(kSignalCheckMs)) {
      }
    });
  }
  if (claim != Outcome::kDone) return;  // not started, or stopping further up this thread
  const ReaderLifecycle::ClaimedStop end_stop(lifecycle_);
  StopClaimed(interruptible);
}

void Reader::StopClaimed(bool interruptible) {
  std::optional<py::error_already_set> interrupted;
  const auto linger_end = SteadyClock::now() + kStopLingerLimit;
  const SendLanes::SendMark mark = lanes().MarkSent();
  const auto drained = [&](int slice_ms) {
    return lanes().WaitDrained(mark, kStopIdleLimit, std::min(linger_end, In(slice_ms)));
  };
  if (interruptible) {
    try {
      (void)WaitInterruptibly(MillisecondsUntil(linger_end), drained);
    } catch (py::error_already_set& error) {
      interrupted.emplace(std::move(error));
    }
  } else {
    // No signal handler may run here, so the drain is not interruptible.
    WithoutInterpreterLock([&] {
      while (!drained(kSignalCheckMs) && SteadyClock::now() < linger_end) {
      }
    });
  }
  WithoutInterpreterLock([&] {
    // The driver's own queue is written out the same way, within the same bound.
    endpoint_->StopDelivering(kStopIdleLimit, linger_end);
    (void)lanes().DiscardQueued();  // counted, and told: nothing is lost silently
    lanes().TellLosses();           // the I/O thread has ended: its last word
    inbox_->Close();                // releases every waiting poll_batch
    log_route_->log().Flush();  // nothing the I/O thread suppressed goes unreported
  });
  log_route_->Deliver();
  if (interrupted) throw std::move(*interrupted);
}

void Reader::TellInboxDrops() {
  const uint64_t dropped = inbox_->Dropped();
  log_route_->log().Count(inbox_tally_, dropped - inbox_dropped_told_);
  inbox_dropped_told_ = dropped;
}

// ---- Receiving

std::vector<Reader::Message> Reader::TakeBatch(int timeout_ms, size_t max_frames) {
  CheckUsable();
  std::vector<Message> batch;
  WaitInterruptibly(
      std::max(timeout_ms, 0),
      [&](int slice_ms) {
        batch = inbox_->PopBatch(slice_ms, max_frames);
        // Exhausted, not Closed: the last frames may land and the inbox close
        // between the pop and this check; they are taken on the next turn.
        return !batch.empty() || inbox_->Exhausted();
      },
      [&] { log_route_->Deliver(); });
  log_route_->Deliver();
  return batch;
}

py::list Reader::poll_batch(int timeout_ms, size_t max_frames) {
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

std::shared_ptr<transport::FrameColumns> Reader::poll_columns(int timeout_ms, size_t max_frames) {
  RequireFrames("poll_columns");
  std::vector<Message> batch = TakeBatch(timeout_ms, max_frames);
  if (!batch.empty()) PutBackIfInterrupted([&] { return std::move(batch); });
  std::shared_ptr<transport::FrameColumns> columns;
  WithoutInterpreterLock(
      [&] { columns = std::make_shared<transport::FrameColumns>(transport::ToColumns(batch)); });
  return columns;
}

py::list Reader::poll_raw(int timeout_ms, size_t max_chunks) {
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

void Reader::CheckIterable() {
  CheckUsable();
  RequireFrames("frames");
  if (!lifecycle_.started() && !inbox_->Closed()) {
    throw std::runtime_error("Reader is not started: call start() first, or use it in a with block");
  }
}

std::optional<Reader::Message> Reader::TakeOne(int64_t timeout_ms) {
  CheckUsable();
  // Taking a waiting frame needs no wait, so it keeps the interpreter lock.
  std::vector<Message> one = inbox_->PopBatch(0, 1);
  // Exhausted, not Closed: a frame that lands just before the inbox closes
  // must not end the iteration while it waits to be taken.
  if (one.empty() && timeout_ms != 0 && !inbox_->Exhausted()) {
    WaitInterruptibly(
        timeout_ms,
        [&](int slice_ms) {
          one = inbox_->PopBatch(slice_ms, 1);
          return !one.empty() || inbox_->Exhausted();
        },
        [&] { log_route_->Deliver(); });
    log_route_->Deliver();
  }
  if (one.empty()) return std::nullopt;
  return std::move(one.front());
}

// ---- Sending

void Reader::send(uint32_t stream_id, uint32_t seq, long long ts_ns, std::string_view payload, int wait_ms) {
  CheckUsable();
  const Message message = MessageFrom(stream_id, seq, ts_ns, payload);
  if (wait_ms > 0) WaitForRoom(message, wait_ms);
  // Into the send gate with the interpreter lock held: the lock is what keeps
  // the gate to one sender at a time.
  endpoint_->Send(message);
}

bool Reader::try_send(uint32_t stream_id, uint32_t seq, long long ts_ns, std::string_view payload) {
  CheckUsable();
  const Message message = MessageFrom(stream_id, seq, ts_ns, payload);
  if (!lanes().WaitForRoom(message, SteadyClock::time_point::min())) return false;
  endpoint_->Send(message);  // the interpreter lock held, as in send
  return true;
}

void Reader::WaitForRoom(const Message& message, int wait_ms) {
  const auto deadline = In(wait_ms);
  while (!lanes().WaitForRoom(message, SteadyClock::time_point::min())) {
    const int64_t left = MillisecondsUntil(deadline);
    const bool room = left > 0 && WaitInterruptibly(left, [&](int slice_ms) {
      return lanes().WaitForRoom(message, In(slice_ms));
    });
    if (!room) {
      PyErr_Format(PyExc_TimeoutError, "send: no room in the send queue within %d ms; nothing was queued",
                   wait_ms);
      throw py::error_already_set();
    }
  }
}

bool Reader::flush(int timeout_ms) {
  CheckUsable();
  const SendLanes::SendMark mark = FlushMark();
  auto result = SendLanes::FlushResult::kPending;
  (void)WaitInterruptibly(std::max(timeout_ms, 0), [&](int slice_ms) {
    result = lanes().WaitWritten(mark, In(slice_ms));
    return result != SendLanes::FlushResult::kPending;
  });
  FlushEnded();
  log_route_->Deliver();
  return result == SendLanes::FlushResult::kWritten;
}

Reader::SendLanes::SendMark Reader::FlushMark() const {
  SendLanes::SendMark mark = endpoint_->lanes().MarkSent();
  mark.lost = lost_before_flush_;
  return mark;
}

void Reader::FlushEnded() { lost_before_flush_ = lanes().MarkSent().lost; }

bool Reader::wait_connected(int timeout_ms) {
  CheckUsable();
  const bool connected = WaitInterruptibly(
      std::max(timeout_ms, 0), [&](int slice_ms) { return endpoint_->WaitConnected(In(slice_ms)); },
      [&] { log_route_->Deliver(); });
  log_route_->Deliver();
  return connected;
}

// ---- For creader.aio

int Reader::progress_fd() {
  CheckUsable();
  return DescriptorOrRaise(lanes().progress().WatchFd());
}

void Reader::arm_progress() {
  CheckUsable();
  if (!lanes().progress().ArmWatch()) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  log_route_->Deliver();  // an event loop's only regular call into the Reader
}

py::tuple Reader::flush_mark() {
  CheckUsable();
  const SendLanes::SendMark mark = FlushMark();
  return py::make_tuple(mark.priority, mark.bulk, mark.lost);
}

std::optional<bool> Reader::flush_state(const py::tuple& mark) {
  CheckUsable();
  if (mark.size() != 3) throw py::type_error("_flush_state(): mark must be what _flush_mark() returned");
  SendLanes::SendMark sent;
  try {
    sent.priority = mark[0].cast<Integer<uint64_t>>();
    sent.bulk = mark[1].cast<Integer<uint64_t>>();
    sent.lost = mark[2].cast<Integer<uint64_t>>();
  } catch (const py::cast_error&) {
    throw py::type_error("_flush_state(): mark must be what _flush_mark() returned");
  }
  switch (lanes().WaitWritten(sent, SteadyClock::time_point::min())) {
    case SendLanes::FlushResult::kWritten:
      FlushEnded();
      return true;
    case SendLanes::FlushResult::kFailed:
      FlushEnded();
      return false;
    case SendLanes::FlushResult::kPending:
      break;
  }
  return std::nullopt;
}

// ---- State

unsigned long long Reader::dropped() {
  CheckUsable();
  return inbox_->Dropped();
}

bool Reader::exhausted() {
  CheckUsable();
  return inbox_->Exhausted();
}

int Reader::fileno() {
  CheckUsable();
  return DescriptorOrRaise(inbox_->ReadyFd());
}

py::str Reader::repr() const {
  const auto path = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(path_.data(), static_cast<Py_ssize_t>(path_.size())));
  if (!path) throw py::error_already_set();
  if (Inherited()) {
    return py::str("<_creader.Reader path={!r} inherited from the parent process: unusable>").format(path);
  }
  return py::str("<_creader.Reader path={!r} started={} connected={}>")
      .format(path, lifecycle_.started(), endpoint_->Connected());
}

py::dict Reader::stats() {
  CheckUsable();
  return ReaderStatsDict(endpoint_->Stats(), endpoint_->UsbState(), inbox_->Dropped(),
                         endpoint_->RefusedOpens(), log_route_->log().Suppressed());
}

void Reader::RequireFrames(const char* call) const {
  if (raw_) {
    throw std::runtime_error(std::string(call) +
                             "(): this Reader was made with raw=True and yields the bytes as they came: "
                             "use poll_raw()");
  }
}

void Reader::CheckUsable() const {
  if (Inherited()) {
    throw std::runtime_error(
        "this Reader was inherited from the parent process across fork() and cannot be used "
        "here: its I/O thread runs only in the parent; make a new Reader in the child");
  }
}

}  // namespace creader
