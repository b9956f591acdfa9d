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
// When output stops draining for longer than the stall timeout the link is
// "stalled" (the stall clock decides): Send refuses bulk and decimatable
// messages at the door (counted in DoorDropped) and stops waking the I/O
// thread until bytes flow again.
//
// Threads: the owner constructs, starts, stops and destroys; one sending
// thread at a time calls Send and SetStreamPolicy, and alone touches the send
// gate; the I/O thread alone touches the descriptor, the deframer, the reopen
// and stall clocks and the frames in flight, and runs both handlers and Tick.
// The endpoint has no mutex of its own; the outboxes lock themselves.
#ifndef KELPO_TRANSPORT_FRAMED_FD_H_
#define KELPO_TRANSPORT_FRAMED_FD_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "transport/diagnostic_log.h"
#include "transport/endpoint.h"
#include "transport/framed_outbox.h"
#include "transport/link.h"
#include "transport/send_gate.h"
#include "transport/stall_clock.h"
#include "transport/stream_deframer.h"
#include "transport/wake_fd.h"

namespace kelpo_schema::transport {

class FramedFdEndpoint : public Endpoint {
 public:
  // Returns a freshly opened descriptor, or a negative value on failure.
  using Opener = std::function<int()>;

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
  // Filters, encodes once and queues; never blocks on the descriptor.
  void Send(const Message& message) override;
  // Stops and joins the I/O thread and closes the link. Idempotent. Never
  // from a handler.
  void Stop() override;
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

 protected:
  // For derived classes; all on the I/O thread.
  void MarkLinkDead();
  // Opens a new link now, whatever the reopen interval. True if one is open.
  bool Reopen();
  void ReportClosedOnce();
  bool LinkOpen() const { return link_.valid(); }
  // Queued plus in-flight bytes of both lanes.
  uint64_t UnsentBytes() const { return priority_outbox_.UnsentBytes() + bulk_outbox_.UnsentBytes(); }

 private:
  void Loop();
  void Pump();
  bool ReadInbound(int fd);  // true: the loop must end
  void ObserveWritePass(bool wrote);
  bool OutputPending() const;
  // Takes `fd` as the link if it can be made non-blocking; closes it if not.
  void AdoptFd(int fd);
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
  WakeFd wake_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  MessageHandler on_message_;
  CloseHandler on_closed_;
  bool closed_reported_ = false;
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_FRAMED_FD_H_
