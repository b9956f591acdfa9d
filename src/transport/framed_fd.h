// FramedFdEndpoint: moves Messages both ways over one non-blocking descriptor
// (a serial device, a socket or a pipe) on its own I/O thread.
//
// Outgoing messages pass the send gate, are encoded once into COBS frames and
// queued in two lanes, priority and bulk; the I/O thread writes them as the
// descriptor accepts bytes, always finishing a started frame first, so frames
// never interleave on the wire. Incoming bytes go through the stream deframer
// to the message handler. A write error, end of file or read error kills the
// link: it is closed and everything queued for it is dropped. With an opener
// the endpoint reopens it (Tick); without one it reports the loss once.
//
// A link opened read-only (a regular file, a FIFO) is never written: sends
// are discarded (counted in Stats().out_discarded). Such a link is a replay,
// and its end is final: reopening a file would only replay it, and a FIFO's
// writer has gone, so the link is gone for good there, as for an endpoint
// without an opener. A replay can wait for its consumer, so with a paced
// handler (PaceReplays) it is read only as fast as the consumer takes its
// frames, and none is ever given up for want of room.
//
// When output stops draining for longer than the stall timeout the link is
// "stalled" (the stall clock decides): Send refuses bulk and decimatable
// messages at the door (counted in DoorDropped) and stops waking the I/O
// thread until bytes flow again.
//
// Every frame passed to Send is counted once as it leaves (Stats): written,
// evicted by a full lane, shed while stalled, filtered by the stream rules,
// or discarded with a dead or stopped link. Senders may wait for room in a
// lane, for their frames to be written, or for the lanes to drain before a
// stop; the I/O thread wakes them through a progress signal.
//
// Threads: the owner constructs, starts, stops and destroys; one sending
// thread at a time calls Send and SetStreamPolicy, and alone touches the send
// gate; the I/O thread alone touches the descriptor, the deframer, the reopen
// and stall clocks and the frames in flight, and runs both handlers and Tick.
// The endpoint has no mutex of its own; the outboxes lock themselves.
#ifndef KELPO_TRANSPORT_FRAMED_FD_H_
#define KELPO_TRANSPORT_FRAMED_FD_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "transport/diagnostic_log.h"
#include "transport/endpoint.h"
#include "transport/endpoint_stats.h"
#include "transport/framed_outbox.h"
#include "transport/link.h"
#include "transport/progress_signal.h"
#include "transport/send_gate.h"
#include "transport/stall_clock.h"
#include "transport/stream_deframer.h"
#include "transport/wake_fd.h"

namespace kelpo_schema::transport {

class FramedFdEndpoint : public Endpoint {
 public:
  // Returns a freshly opened descriptor, or a negative value on failure.
  using Opener = std::function<int()>;
  // Takes batch[first], batch[first + 1], ... in order for as long as the
  // consumer has room for them without giving any up, moving them out;
  // returns the index of the first one it left. Runs on the I/O thread.
  using PacedHandler = std::function<size_t(std::vector<Message>& batch, size_t first)>;
  using Clock = ProgressSignal::Clock;

  // A point in the stream of sent frames: how many each lane had been
  // offered, and how many frames the lanes had lost, when it was taken.
  struct SendMark {
    uint64_t priority = 0;
    uint64_t bulk = 0;
    uint64_t lost = 0;
    Clock::time_point taken;
  };

  enum class FlushResult {
    kWritten,  // every frame queued before the mark is wholly written
    kFailed,   // the link is down with frames still queued, or frames were lost since the mark
    kPending,  // still being written at the deadline
  };

  // An endpoint on a fixed descriptor, which it adopts (and will close). A
  // dead link stays dead. Diagnostic lines go to `log`, which must outlive
  // the endpoint.
  FramedFdEndpoint(int fd, WritePolicy policy, long long stall_timeout_ns,
                   DiagnosticLog& log = ProcessDiagnosticLog());
  // An endpoint that opens its own link: `opener` is called once here and
  // again by Tick after a death, at most every `reopen_interval_ns`.
  FramedFdEndpoint(Opener opener, WritePolicy policy, long long reopen_interval_ns,
                   long long stall_timeout_ns, DiagnosticLog& log = ProcessDiagnosticLog());
  ~FramedFdEndpoint() override;

  FramedFdEndpoint(const FramedFdEndpoint&) = delete;
  FramedFdEndpoint& operator=(const FramedFdEndpoint&) = delete;

  // Installs the handlers and starts the I/O thread. Only while no I/O
  // thread runs. Throws std::system_error if the thread cannot be created.
  void Start(MessageHandler on_message, CloseHandler on_closed) override;
  // What a read pass hands to the batch handler.
  enum class Receive {
    kFrames,  // the decoded frames
    // Each read as it came, undecoded: one Message per read, whose payload is
    // the bytes and whose timestamp the host's wall-clock time of the read
    // (a recorder's copy of the stream, bad frames and all).
    kRawChunks,
  };

  // Start with a batch handler instead: one call per read pass, so a
  // consumer behind a lock takes it once per pass rather than per message.
  void StartBatched(BatchHandler on_batch, CloseHandler on_closed, Receive receive = Receive::kFrames);
  // Replays are handed to `handler` instead of the batch or message
  // handler: what it leaves waits in the endpoint, and nothing more is read
  // from the replay until it has taken all of it. The consumer calls Wake
  // when it has made room. Only while no I/O thread runs.
  void PaceReplays(PacedHandler handler) { on_replay_ = std::move(handler); }
  // Filters, encodes once and queues; never blocks on the descriptor.
  void Send(const Message& message) override;
  // Stops and joins the I/O thread and closes the link. Idempotent. Never
  // from a handler.
  void Stop() override;
  // Stop, but first lets the driver send what the link already took: the
  // link is closed without discarding its driver's output once that output
  // is gone, or with it once it has not shrunk for `idle` or at `deadline`,
  // however steadily it shrinks.
  void StopDelivering(std::chrono::milliseconds idle, Clock::time_point deadline);
  void SetStreamPolicy(StreamPolicy policy) override;
  // Empties the bulk lane at the next frame boundary of that lane.
  void RequestBulkFlush() override;
  bool Stalled() const override { return stalled_.load(std::memory_order_relaxed); }

  // Called once per loop iteration on the I/O thread; the base reopens a
  // dead link, at once after a death and then at the reopen interval.
  virtual void Tick(long long now_ns);

  // Makes a waiting I/O thread look for work; any thread.
  void Wake() { wake_.Signal(); }

  // Messages refused at the door while stalled, since construction.
  uint64_t DoorDropped() const { return door_dropped_.load(std::memory_order_relaxed); }
  // Wake-up writes made by senders and flush requests.
  uint64_t WakeWrites() const { return wake_.writes(); }
  // Outgoing frames the two lanes evicted, refused or aged out.
  uint64_t OutboxDropped() const { return priority_outbox_.Dropped() + bulk_outbox_.Dropped(); }
  // A link is open now; any thread (the I/O thread may change it at once).
  bool Connected() const { return connected_.load(); }
  // Counters since construction; any thread, a few atomic loads and two
  // brief outbox locks.
  EndpointStats Stats() const;

  // The waits below run on a sending thread, never on the I/O thread. They
  // return at their deadline at the latest, so a caller can wait in slices.

  SendMark MarkSent() const;
  // Waits until the frames queued before `mark` are written, or it is clear
  // that they will not be. Conservative: a loss of any frame of the lanes
  // since the mark counts as failure.
  FlushResult WaitWritten(const SendMark& mark, Clock::time_point deadline);
  // Waits until `message`'s lane can queue it with nothing evicted; false at
  // `deadline`. Encodes the message (once; Send reuses it) to learn its size.
  bool WaitForRoom(const Message& message, Clock::time_point deadline);
  // Waits while the frames queued before `mark` are being written: true once
  // they have all left the lanes, once the link is down, or once `idle` has
  // passed since the later of the mark and the last byte written; false at
  // `deadline` before that.
  bool WaitDrained(const SendMark& mark, std::chrono::nanoseconds idle, Clock::time_point deadline);
  // Waits until a link is open; false at `deadline`.
  bool WaitConnected(Clock::time_point deadline);
  // Gives up every queued frame, counted as discarded; returns how many.
  // Only while no I/O thread runs (after Stop).
  uint64_t DiscardQueued();

  // For event loops, which watch a descriptor instead of waiting: it turns
  // readable at the I/O thread's next progress (frames written, room made,
  // the link opened or closed) after ArmProgressWatch. Arm, test what you
  // wait for, then watch. One arming thread at a time. -1 / false when the
  // descriptor cannot be made.
  int ProgressWatchFd() { return progress_.watch_fd(); }
  bool ArmProgressWatch() { return progress_.ArmWatch(); }

 protected:
  // For derived classes; all on the I/O thread.
  void MarkLinkDead();
  // Opens a new link now, whatever the reopen interval. True if one is open.
  bool Reopen();
  void ReportClosedOnce();
  bool LinkOpen() const { return link_.valid(); }
  int LinkFd() const { return link_.get(); }
  // A descriptor the I/O thread polls beside the link (an inotify watch on
  // the device path, say), owned by the caller; set before Start. When it
  // turns readable the loop runs at once, and Tick learns it from
  // TakeWatchReadable and must then read it empty.
  void PollAlso(int fd) { watch_fd_ = fd; }
  bool TakeWatchReadable() { return std::exchange(watch_readable_, false); }
  // Queued plus in-flight bytes of both lanes.
  uint64_t UnsentBytes() const { return priority_outbox_.UnsentBytes() + bulk_outbox_.UnsentBytes(); }
  // When a pass last wrote bytes (steady ns), 0 before any: it changes with
  // every write, however full the sender keeps the lanes.
  int64_t LastWriteNs() const { return last_write_ns_.load(std::memory_order_relaxed); }

 private:
  void StartThread();
  void Loop();
  void JoinIoThread();
  // The end of a stop: the link closed, the rest of a half-written frame dropped.
  void CloseAfterStop();
  void Pump();
  bool ReadInbound(int fd);  // true: the loop must end
  // The link's end: true when it is final (the loop must end).
  bool EndOfLink();
  // Hands the pass's messages to the installed handler and empties the
  // vector; false when a paced consumer left some of them waiting.
  bool DeliverReceived();
  // Received messages wait for a paced consumer's room.
  bool Backlogged() const { return !received_.empty(); }
  // Counts one read of `bytes` that completed `frames`, and the deframer's drops.
  void PublishReceived(uint64_t bytes, uint64_t frames);
  void ObserveWritePass(int64_t now_ns, bool wrote);
  bool OutputPending() const;
  // Takes `fd` as the link if it can be made non-blocking; closes it if not.
  void AdoptFd(int fd);
  // Frames the lanes have evicted, refused, aged out or discarded, and
  // those refused before a lane took them.
  uint64_t LostFrames() const;
  // Every frame queued before `mark` has left the lanes, written or not.
  bool Left(const SendMark& mark) const;
  // One call of the opener; the body of both Tick and Reopen.
  bool TryOpen();

  const Opener opener_;
  DiagnosticLog* const log_;
  UniqueFd link_;
  FramedOutbox priority_outbox_;
  FramedOutbox bulk_outbox_;
  std::atomic<bool> bulk_flush_requested_{false};
  std::atomic<bool> stalled_{false};  // the stall clock's verdict, for senders
  std::atomic<uint64_t> door_dropped_{0};
  StallClock stall_clock_;
  SendGate send_gate_;
  const int64_t reopen_interval_ns_;
  int64_t next_reopen_ns_ = 0;
  StreamDeframer deframer_;
  Receive receive_ = Receive::kFrames;  // set by Start, read by the I/O thread
  std::vector<Message> received_;  // one read pass's messages; capacity kept
  size_t received_taken_ = 0;      // how many of them a paced consumer took
  bool replay_ended_ = false;      // the replay's end came while a backlog waited
  WakeFd wake_;
  int watch_fd_ = -1;
  bool watch_readable_ = false;  // I/O thread only
  std::thread thread_;
  std::atomic<bool> stop_{false};
  MessageHandler on_message_;
  BatchHandler on_batch_;  // when set, used instead of on_message_
  PacedHandler on_replay_;  // when set, used for replays instead of both
  CloseHandler on_closed_;
  bool closed_reported_ = false;

  // For Stats and the waits; written by the I/O thread (and by the owner
  // while no I/O thread runs), read by anyone.
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> opens_{0};
  std::atomic<uint64_t> link_deaths_{0};
  std::atomic<uint64_t> stalls_{0};
  std::atomic<uint64_t> frames_in_{0};
  std::atomic<uint64_t> bytes_in_{0};
  // The deframer's counts, published after every read.
  std::atomic<uint64_t> bad_cobs_{0};
  std::atomic<uint64_t> bad_frame_{0};
  std::atomic<uint64_t> bad_header_{0};
  std::atomic<uint64_t> overflow_bytes_{0};
  std::atomic<uint64_t> filtered_{0};      // sending thread
  std::atomic<uint64_t> refused_read_only_{0};  // sends to a read-only link (also in discarded_)
  std::atomic<uint64_t> discarded_{0};     // dead, reopened or stopped links
  std::atomic<uint64_t> bulk_flushed_{0};  // the bulk lane emptied on recovery
  std::atomic<int64_t> last_write_ns_{0};  // the last pass that wrote, on SteadyNowNs
  ProgressSignal progress_;
  // What the current link is; set when a descriptor is adopted.
  std::atomic<bool> link_read_only_{false};
  bool link_is_replay_ = false;  // a regular file or a FIFO; I/O thread
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_FRAMED_FD_H_
