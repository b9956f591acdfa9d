// Reader: the native object behind _creader.Reader, which joins one serial
// device to Python. The endpoint's I/O thread reads, decodes and writes
// frames without the interpreter lock; Python collects received frames in
// batches from the inbox and sends through the endpoint's send lanes.
//
// `max_depth` bounds, oldest dropped first, the inbox of received frames
// (counted in dropped(), and told in a diagnostic line) and the endpoint's
// bulk lane; `max_bytes` bounds the
// inbox's payload bytes too. send() never marks a message bulk, so sends
// always take the priority lane, which keeps its own fixed bound; max_depth
// does not limit them.
//
// Sending relies on the interpreter lock: send, try_send and the test for
// room in a lane run with it held, which is what keeps the endpoint's send
// gate to one sender at a time and keeps room seen by try_send there until
// the frame is queued.
//
// start and stop are serialised by `lifecycle_` (ReaderLifecycle), whose lock
// is held only to change the phase and never by a thread that waits for the
// interpreter lock, so a thread that holds the interpreter lock may wait for
// it. No Python code runs while it is held: stop() lingers, running signal
// handlers, without it.
//
// A Reader inherited by a forked child refuses every use there (stop quietly
// does nothing) and is never torn down: its I/O thread lives only in the
// parent, and the locks it may have held at the fork would block for good.
//
// Threads: any Python thread, holding the interpreter lock; the lock is released only to wait.
#ifndef CREADER_READER_H_
#define CREADER_READER_H_

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_route.h"
#include "reader_lifecycle.h"
#include "transport/frame_columns.h"
#include "transport/message_inbox.h"
#include "transport/serial.h"

namespace creader {

class Reader {
 public:
  using SteadyClock = kelpo_schema::transport::SteadyClock;
  using Message = kelpo_schema::wire::Message;

  // Payload bytes of unread frames a Reader keeps unless told otherwise: room
  // for a long burst of large frames, yet a bound on what an unpolled Reader
  // can be made to hold.
  static constexpr uint64_t kDefaultMaxBytes = 64u << 20;
  // How long stop() waits for queued frames while the device takes none.
  static constexpr std::chrono::seconds kStopIdleLimit{1};
  // How long stop() waits for them at most, however steadily the device
  // takes them: a slow peer must not hold up a stop, or the interpreter's
  // exit, for as long as it takes to read everything.
  static constexpr std::chrono::seconds kStopLingerLimit = kStopIdleLimit + std::chrono::seconds(2);

  // `log`: "stderr" or "logging" (LogRoute). `raw`: keep each read's bytes
  // as they came (poll_raw) instead of decoding frames.
  Reader(std::string path, size_t max_depth, std::string_view log, uint64_t max_bytes, bool raw);
  // Runs with the interpreter lock held (deallocation), which stop releases
  // while the I/O thread is joined: the handler can never outlive the inbox.
  ~Reader();

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Starts the I/O thread; with the inbox open again after a stop, callers
  // wait for frames again. A stop in progress on another thread is waited
  // for first; one on this thread (a signal handler calling in) is an error.
  void start();
  // Writes out what was queued before the call while the device takes it,
  // for at most kStopLingerLimit, then stops. A signal handler that raises
  // during that wait ends it: the Reader is stopped all the same, and then
  // the exception propagates.
  //
  // The lifecycle's lock is held only to change the phase, never while
  // signal handlers run: a handler that calls stop() during this one returns at once (this
  // one completes the stop), and a stop() on another thread waits for this
  // one to end.
  void stop(bool interruptible = true);

  // ---- Receiving

  pybind11::list poll_batch(int timeout_ms, size_t max_frames);
  // poll_batch as one FrameColumns: the payloads are copied once, into one
  // buffer, without the interpreter lock, and no object is made per frame.
  std::shared_ptr<kelpo_schema::transport::FrameColumns> poll_columns(int timeout_ms, size_t max_frames);
  // A raw Reader's reads, oldest first, each as (rx_ns, bytes): the host's
  // wall-clock time of the read in nanoseconds since the epoch, and the
  // bytes exactly as they came.
  pybind11::list poll_raw(int timeout_ms, size_t max_chunks);

  // For frames() (FrameIterator): an iterator over a Reader that was never
  // started would wait for good.
  void CheckIterable();
  // One message, waiting up to `timeout_ms` (kNoTimeLimit: no limit); none
  // on time-out, or once the inbox is closed and empty. One at a time, so an
  // abandoned iterator never holds frames that nobody will see.
  std::optional<Message> TakeOne(int64_t timeout_ms);
  // A signal that came while frames were being taken would otherwise be
  // raised by the interpreter just after the call returns, and the frames
  // lost with its result. So its handler runs here, last, and if it raises,
  // the messages of the frames (from `taken()`) go back to the inbox.
  template <typename Taken>
  void PutBackIfInterrupted(Taken taken) {
    if (PyErr_CheckSignals() == 0) return;
    pybind11::error_already_set raised;
    inbox_->PutBack(taken());
    throw raised;
  }

  // ---- Sending

  // Copies the payload once. Always the priority lane. With wait_ms 0 it
  // never waits; otherwise a full lane makes it wait for room, and after
  // wait_ms it raises TimeoutError with nothing queued.
  void send(uint32_t stream_id, uint32_t seq, long long ts_ns, std::string_view payload, int wait_ms);
  // Queues the frame only if the send queue has room for it with nothing
  // evicted; with the interpreter lock held, no other sender can take that
  // room between the test and the queueing.
  bool try_send(uint32_t stream_id, uint32_t seq, long long ts_ns, std::string_view payload);
  // True once every frame sent before the call is written to the device (at
  // once when none is queued); false after timeout_ms, at once while the
  // device is closed, or when frames were lost instead.
  bool flush(int timeout_ms);
  bool wait_connected(int timeout_ms);

  // ---- For creader.aio, which waits in the event loop instead

  // The descriptor that an armed watch makes readable at the I/O thread's
  // next progress.
  int progress_fd();
  void arm_progress();
  // flush() in two steps, for a caller that waits elsewhere: the mark of what
  // has been sent so far, then whether it is written (True), lost or stuck
  // behind a closed device (False), or still on its way (None).
  pybind11::tuple flush_mark();
  std::optional<bool> flush_state(const pybind11::tuple& mark);

  // ---- State

  unsigned long long dropped();
  bool exhausted();
  int fileno();
  pybind11::str repr() const;
  pybind11::dict stats();

 private:
  using SendLanes = kelpo_schema::transport::SendLanes;

  // Waits in slices that run signal handlers and hand queued log lines to
  // logging; poll_batch and poll_columns take their messages through it.
  std::vector<Message> TakeBatch(int timeout_ms, size_t max_frames);
  // Holds the interpreter lock except while it sleeps. No other Python
  // thread sends while it is held, so room seen with it held is still there
  // when the frame is queued.
  void WaitForRoom(const Message& message, int wait_ms);
  // A frame lost before a flush began is as unwritten as one lost while it
  // waits, so a flush answers for every loss since the previous flush ended
  // (or since the Reader was made), not only for those during its own wait.
  SendLanes::SendMark FlushMark() const;
  void FlushEnded();

  // On the I/O thread after each push: frames the inbox gave up since the
  // last call get their diagnostic line (a tally: one line per second at
  // most in a flood, each with its count).
  void TellInboxDrops();

  // The endpoint's I/O thread, started with the inbox behind it; under the
  // lifecycle's lock.
  void StartEndpoint();
  // A claimed stop: what was sent written out within the linger limits,
  // then the I/O thread joined and the inbox closed.
  void StopClaimed(bool interruptible);

  void RequireFrames(const char* call) const;
  bool Inherited() const { return lifecycle_.Inherited(); }
  void CheckUsable() const;
  SendLanes& lanes() { return endpoint_->lanes(); }

  const std::string path_;
  const bool raw_;
  uint64_t lost_before_flush_ = 0;  // interpreter lock held
  ReaderLifecycle lifecycle_;
  std::unique_ptr<LogRoute> log_route_;  // outlives the endpoint that writes to it
  std::unique_ptr<kelpo_schema::transport::MessageInbox> inbox_;
  std::unique_ptr<kelpo_schema::transport::SerialEndpoint> endpoint_;
  const size_t inbox_tally_;         // in log_route_'s log
  uint64_t inbox_dropped_told_ = 0;  // I/O thread (the owner while none runs)
  std::atomic<bool> replay_ended_{false};  // set by the I/O thread
};

}  // namespace creader

#endif  // CREADER_READER_H_
