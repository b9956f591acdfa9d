// FramedFdEndpoint: moves Messages both ways over one non-blocking descriptor
// (a serial device, a socket or a pipe) on its own I/O thread.
//
// The endpoint owns the link, the I/O thread and its poll loop; its receiver
// (LinkReceiver) holds the receiving side and its send lanes (SendLanes) the
// sending side. Outgoing messages go to the lanes, which the I/O thread pumps
// into the descriptor; incoming bytes go through the receiver to the message
// handler. A
// write error, end of file or read error kills the link: it is closed and
// everything queued for it is dropped. With an opener the endpoint reopens it
// (Tick); without one it reports the loss once.
//
// A link opened read-only (a regular file, a FIFO) is never written: sends
// are discarded (counted in Stats().out_discarded). Such a link is a replay,
// and its end is final: reopening a file would only replay it, and a FIFO's
// writer has gone, so the link is gone for good there, as for an endpoint
// without an opener. A replay can wait for its consumer, so with a paced
// handler (PaceReplays) it is read only as fast as the consumer takes its
// frames, and none is ever given up for want of room.
//
// Threads: the owner starts and stops; senders use the lanes; the I/O thread alone has the link and handlers.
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
#include "transport/fork_released_fd.h"
#include "transport/link.h"
#include "transport/link_receiver.h"
#include "transport/send_lanes.h"
#include "transport/steady_clock.h"
#include "transport/wake_fd.h"

namespace kelpo_schema::transport {

class FramedFdEndpoint : public Endpoint {
 public:
  // Returns a freshly opened descriptor, or a negative value on failure.
  using Opener = std::function<int()>;
  // See LinkReceiver.
  using PacedHandler = LinkReceiver::PacedHandler;
  using Receive = LinkReceiver::Receive;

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
  // Start with a batch handler instead: one call per read pass, so a
  // consumer behind a lock takes it once per pass rather than per message.
  void StartBatched(BatchHandler on_batch, CloseHandler on_closed, Receive receive = Receive::kFrames);
  // Replays are handed to `handler` instead of the batch or message
  // handler: what it leaves waits in the endpoint, and nothing more is read
  // from the replay until it has taken all of it. The consumer calls Wake
  // when it has made room. Only while no I/O thread runs.
  void PaceReplays(PacedHandler handler) { receiver_.PaceReplays(std::move(handler)); }
  // Stops and joins the I/O thread and closes the link. Idempotent. Never
  // from a handler.
  void Stop() override;
  // Stop, but first lets the driver send what the link already took: the
  // link is closed without discarding its driver's output once that output
  // is gone, or with it once it has not shrunk for `idle` or at `deadline`,
  // however steadily it shrinks.
  void StopDelivering(std::chrono::milliseconds idle, SteadyClock::time_point deadline);

  // The sending side, for any sending thread (see SendLanes).
  void Send(const Message& message) override { lanes_.Send(message); }
  void SetStreamPolicy(StreamPolicy policy) override { lanes_.SetStreamPolicy(std::move(policy)); }
  void RequestBulkFlush() override { lanes_.RequestBulkFlush(); }
  bool Stalled() const override { return lanes_.Stalled(); }
  // The send lanes themselves: their waits, marks and counters.
  SendLanes& lanes() { return lanes_; }
  const SendLanes& lanes() const { return lanes_; }

  // Called once per loop iteration on the I/O thread; the base reopens a
  // dead link, at once after a death and then at the reopen interval.
  virtual void Tick(long long now_ns);

  // Makes a waiting I/O thread look for work; any thread.
  void Wake() { wake_.Signal(); }
  // Wake-up writes made by senders and flush requests.
  uint64_t WakeWrites() const { return wake_.writes(); }
  // A link is open now; any thread (the I/O thread may change it at once).
  bool Connected() const { return connected_.load(); }
  // Waits until a link is open; false at `deadline`. A sending thread, never
  // the I/O thread.
  bool WaitConnected(SteadyClock::time_point deadline);
  // Counters since construction; any thread, a few atomic loads and two
  // brief outbox locks.
  EndpointStats Stats() const;

 protected:
  // For derived classes; all on the I/O thread.
  void MarkLinkDead();
  // Opens a new link now, whatever the reopen interval. True if one is open.
  bool Reopen();
  void ReportClosedOnce();
  // Links that died (not those the owner closed); the I/O thread writes it.
  const std::atomic<uint64_t>& LinkDeaths() const { return link_deaths_; }
  // Bytes read from every link so far; the I/O thread writes it.
  const std::atomic<uint64_t>& BytesIn() const { return receiver_.BytesIn(); }
  bool LinkOpen() const { return link_.valid(); }
  int LinkFd() const { return link_.get(); }
  // A descriptor the I/O thread polls beside the link (an inotify watch on
  // the device path, say), owned by the caller; set before Start. When it
  // turns readable the loop runs at once, and Tick learns it from
  // TakeWatchReadable and must then read it empty.
  void PollAlso(int fd) { watch_fd_ = fd; }
  bool TakeWatchReadable() { return std::exchange(watch_readable_, false); }

 private:
  void StartThread();
  void Loop();
  void JoinIoThread();
  // The end of a stop: the link closed, the rest of a half-written frame dropped.
  void CloseAfterStop();
  // One write pass of the lanes into the link; a failed write kills it.
  void Pump();
  // The link's end: true when it is final (the loop must end).
  bool EndOfLink();
  // Takes `fd` as the link if it can be made non-blocking; closes it if not.
  void AdoptFd(int fd);
  // One call of the opener; the body of both Tick and Reopen.
  bool TryOpen();

  const Opener opener_;
  DiagnosticLog* const log_;
  ForkReleasedFd link_;
  WakeFd wake_;
  std::atomic<bool> connected_{false};  // link_ is open; written by whoever owns the link
  SendLanes lanes_;
  const int64_t reopen_interval_ns_;
  int64_t next_reopen_ns_ = 0;
  LinkReceiver receiver_;
  int watch_fd_ = -1;
  bool watch_readable_ = false;  // I/O thread only
  std::thread thread_;
  std::atomic<bool> stop_{false};
  CloseHandler on_closed_;
  bool closed_reported_ = false;

  // For Stats; written by the I/O thread (and by the owner while no I/O
  // thread runs), read by anyone.
  std::atomic<uint64_t> opens_{0};
  std::atomic<uint64_t> link_deaths_{0};
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_FRAMED_FD_H_
