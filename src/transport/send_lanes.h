// SendLanes: the sending half of a framed endpoint.
//
// Outgoing messages pass the send gate, are encoded once into COBS frames and
// queued in two lanes, priority and bulk; the I/O thread writes them with
// Pump as the descriptor accepts bytes, always finishing a started frame
// first, so frames never interleave on the wire.
//
// When output stops draining for longer than the stall timeout the link is
// "stalled" (the stall detector decides): Send refuses bulk and decimatable
// messages at the door (counted in DoorDropped) and stops waking the I/O
// thread until bytes flow again. A read-only link (a replay) takes no frames:
// sends are discarded and counted.
//
// Every frame passed to Send is counted once as it leaves (FillStats):
// written, evicted by a full lane, shed while stalled, filtered by the stream
// rules, or discarded with a dead, read-only or stopped link. Senders may
// wait for room in a lane, for their frames to be written, or for the lanes
// to drain; the I/O thread wakes them through the progress signal.
//
// The lanes read time only from the clock they are handed: the stall rules,
// the drain's idle time, rate limits and ageing all go by it, so a test can
// move it by hand. Deadlines of the waits are real steady-clock times.
//
// The lanes see their endpoint only through two callbacks, `wake` (make the
// I/O thread look for work) and `link_up` (a link is open now), and report a
// failed write through Pump's result: the endpoint then kills the link and
// calls LinkLost.
//
// Threads: one sender at a time sends and waits, the I/O thread pumps, any thread reads counters.
#ifndef KELPO_TRANSPORT_SEND_LANES_H_
#define KELPO_TRANSPORT_SEND_LANES_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "codec/message.h"
#include "transport/diagnostic_log.h"
#include "transport/endpoint_stats.h"
#include "transport/framed_outbox.h"
#include "transport/progress_signal.h"
#include "transport/send_gate.h"
#include "transport/stall_detector.h"
#include "transport/steady_clock.h"
#include "transport/write_policy.h"

namespace kelpo_schema::transport {

class SendLanes {
 public:
  // Frames the priority lane holds, the newest kept: replies and control are
  // small, and the newest matter most.
  static constexpr uint64_t kPriorityLaneFrames = 512;

  // A point in the stream of sent frames: how many each lane had been
  // offered, and how many frames the lanes had lost, when it was taken.
  struct SendMark {
    uint64_t priority = 0;
    uint64_t bulk = 0;
    uint64_t lost = 0;
    int64_t taken_ns = 0;  // on the lanes' clock
  };

  enum class FlushResult {
    kWritten,  // every frame queued before the mark is wholly written
    kFailed,   // the link is down with frames still queued, or frames were lost since the mark
    kPending,  // still being written at the deadline
  };

  // `bulk_policy` bounds the bulk lane; `now_ns` is the lanes' clock
  // (steady nanoseconds: SteadyNowNs but in tests); diagnostic lines go to
  // `log`, which must outlive the lanes, as must whatever the callbacks reach.
  SendLanes(WritePolicy bulk_policy, int64_t stall_timeout_ns, NowNsFn now_ns, DiagnosticLog& log,
            std::function<void()> wake, std::function<bool()> link_up);

  SendLanes(const SendLanes&) = delete;
  SendLanes& operator=(const SendLanes&) = delete;

  // ---- The sending thread.

  // Filters, encodes once and queues; never blocks on the descriptor.
  void Send(const Message& message);
  void SetStreamPolicy(StreamPolicy policy);

  // The waits return at their deadline at the latest, so a caller can wait
  // in slices.

  SendMark MarkSent() const;
  // Waits until the frames queued before `mark` are written, or it is clear
  // that they will not be. Conservative: a loss of any frame of the lanes
  // since the mark counts as failure.
  FlushResult WaitWritten(const SendMark& mark, SteadyClock::time_point deadline);
  // Waits until `message`'s lane can queue it with nothing evicted; false at
  // `deadline`. Encodes the message (once; Send reuses it) to learn its size.
  bool WaitForRoom(const Message& message, SteadyClock::time_point deadline);
  // Waits while the frames queued before `mark` are being written: true once
  // they have all left the lanes, once the link is down, or once `idle` has
  // passed on the lanes' clock since the later of the mark and the last byte
  // written; false at `deadline` before that.
  bool WaitDrained(const SendMark& mark, std::chrono::nanoseconds idle, SteadyClock::time_point deadline);
  // Gives up every queued frame, counted as discarded; returns how many.
  // Only while no I/O thread runs.
  uint64_t DiscardQueued();

  // ---- Any thread.

  // Empties the bulk lane at the next frame boundary of that lane.
  void RequestBulkFlush();
  bool Stalled() const { return stalled_.load(std::memory_order_relaxed); }
  // What waiting senders and event loops watch: notified after every write
  // pass and every loss here, and by the endpoint when its link opens or
  // closes.
  ProgressSignal& progress() { return progress_; }

  // Messages refused at the door while stalled, since construction.
  uint64_t DoorDropped() const { return door_dropped_.load(std::memory_order_relaxed); }
  // Outgoing frames the two lanes evicted, refused or aged out.
  uint64_t OutboxDropped() const { return priority_outbox_.Dropped() + bulk_outbox_.Dropped(); }
  // Fills the sending counters of `stats` and its stalls; two brief outbox
  // locks.
  void FillStats(EndpointStats* stats) const;

  // ---- The I/O thread (and the owner while no I/O thread runs).

  // One write pass into the link `fd`: at most 64 drain steps, then the stall
  // state. False when a write failed: the link is dead, the lanes are as the
  // failure left them, and the caller must end the link and call LinkLost.
  [[nodiscard]] bool Pump(int fd);
  bool OutputPending() const;
  // Whether the link now open is read-only (a replay): then sends are
  // refused, and what was queued before it is given up at the next Pump.
  void SetReadOnlyLink(bool read_only) { read_only_link_.store(read_only); }
  // The link is gone: every queued and half-written frame is given up
  // (counted as discarded) and any stall ends silently. Notifies nobody:
  // the endpoint does, once the link is seen closed.
  void LinkLost();
  // Tells what the lanes lost since the last call (frames evicted by a full
  // lane, frames given up with a link that went), as counted lines that the
  // log adds up and rate-limits. Once per I/O pass.
  void TellLosses();
  // After a stop: gives up the rest of a half-written frame, which must never
  // open the next link (the peer would see a corrupt frame); counted as
  // discarded.
  void DropInFlight();
  // Queued plus in-flight bytes of both lanes.
  uint64_t UnsentBytes() const { return priority_outbox_.UnsentBytes() + bulk_outbox_.UnsentBytes(); }
  // When a pass last wrote bytes (the lanes' clock), 0 before any: it changes with
  // every write, however full the sender keeps the lanes. Any thread.
  int64_t LastWriteNs() const { return last_write_ns_.load(std::memory_order_relaxed); }

 private:
  // Notes the stall detector's verdict on one write pass at `now_ns`.
  void UpdateStallState(int64_t now_ns, bool wrote);
  // Frames the lanes have evicted, refused, aged out or discarded, and
  // those refused before a lane took them.
  uint64_t LostFrames() const;
  // Every frame queued before `mark` has left the lanes, written or not.
  bool AllDeparted(const SendMark& mark) const;
  // How long WaitDrained still has to wait for `idle` to pass; 0 or less once
  // it has.
  int64_t IdleLeftNs(const SendMark& mark, std::chrono::nanoseconds idle) const;

  const NowNsFn now_ns_;
  DiagnosticLog* const log_;
  const std::function<void()> wake_;
  const std::function<bool()> link_up_;
  FramedOutbox priority_outbox_;
  FramedOutbox bulk_outbox_;
  SendGate send_gate_;              // the sending thread
  StallDetector stall_detector_;   // the I/O thread
  std::atomic<bool> bulk_flush_requested_{false};
  std::atomic<bool> stalled_{false};  // the stall detector's verdict, for senders
  std::atomic<bool> read_only_link_{false};
  std::atomic<int64_t> last_write_ns_{0};  // the last pass that wrote, on now_ns_
  ProgressSignal progress_;

  // Counts of frames that left without being written, beside the outboxes'
  // own; each by the thread named.
  std::atomic<uint64_t> door_dropped_{0};       // senders
  std::atomic<uint64_t> filtered_{0};           // senders
  std::atomic<uint64_t> refused_read_only_{0};  // senders; also in discarded_
  std::atomic<uint64_t> discarded_{0};          // dead, read-only or stopped links
  std::atomic<uint64_t> bulk_flushed_{0};       // the bulk lane emptied on recovery
  std::atomic<uint64_t> stalls_{0};             // the I/O thread

  // The lines TellLosses writes, and what they have told so far (I/O thread).
  const size_t evicted_tally_;
  const size_t discarded_tally_;
  uint64_t evicted_told_ = 0;
  uint64_t discarded_told_ = 0;
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_SEND_LANES_H_
