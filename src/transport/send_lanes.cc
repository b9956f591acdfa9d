/*
 * Carries outgoing frames from the sending thread to the link through two outboxes, one for bulk
 * messages and one for the rest. Send passes each message through the gate and queues its bytes;
 * Pump, on the I/O thread, writes them out, the priority lane first at frame boundaries, and feeds
 * the stall detector, whose verdict comes back to Send as an atomic flag. Pump then notifies the
 * progress signal, on which the flush and room waits sleep. A flush takes a mark with MarkSent
 * first and waits against that.
 */
#include "transport/send_lanes.h"

#include <algorithm>
#include <utility>

#include "transport/link.h"

namespace kelpo_schema::transport {
namespace {

// Bounds one Pump, so a descriptor that keeps taking bytes cannot hold the I/O thread there. A
// pass that uses up its steps returns true with output possibly still pending.
constexpr int kMaxDrainSteps = 64;

constexpr WritePolicy kPriorityLanePolicy =
    WritePolicy::DropOldest(SendLanes::kPriorityLaneFrames, WriteBatching::kCoalesce);

// The lambda keeps its own copy of the clock function. Fractions are cut off: 1999 ns reads as 1
// us.
NowUsFn InMicroseconds(const NowNsFn& now_ns) {
  return [now_ns] { return now_ns() / 1000; };
}

}  // namespace

// The outboxes and the gate take their clock from the member, since the parameter has been moved
// from by then; `now_ns_` must therefore be declared ahead of them.
SendLanes::SendLanes(WritePolicy bulk_policy, int64_t stall_timeout_ns, NowNsFn now_ns, DiagnosticLog& log,
                     std::function<void()> wake, std::function<bool()> link_up)
    : now_ns_(std::move(now_ns)),
      log_(&log),
      wake_(std::move(wake)),
      link_up_(std::move(link_up)),
      priority_outbox_(kPriorityLanePolicy, InMicroseconds(now_ns_)),
      bulk_outbox_(bulk_policy, InMicroseconds(now_ns_)),
      send_gate_(InMicroseconds(now_ns_)),
      stall_detector_(stall_timeout_ns),
      evicted_tally_(log.AddTally("kelpo-schema: send lanes full: dropped ",
                                  " frames unsent (the link takes them slower than they are sent)")),
      discarded_tally_(log.AddTally("kelpo-schema: gave up ",
                                    " frames queued to send (no link took them: it went, never opened, or is read-only)")) {}

// ---- The sending thread

void SendLanes::Send(const Message& message) {
  // A refusal is counted twice on purpose: `discarded_` feeds the statistics and the log, while
  // LostFrames does not read that counter and needs `refused_read_only_` to fail a flush.
  if (read_only_link_.load(std::memory_order_relaxed)) {
    refused_read_only_.fetch_add(1, std::memory_order_relaxed);
    discarded_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Read once, so that the gate and the wake-up below go by the same state.
  const bool stalled = stalled_.load(std::memory_order_relaxed);
  switch (send_gate_.Admit(message, stalled)) {
    case SendGate::Verdict::kPass:
      break;
    case SendGate::Verdict::kShedAtDoor:
      door_dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    case SendGate::Verdict::kSuppressed:
    case SendGate::Verdict::kRateLimited:
      filtered_.fetch_add(1, std::memory_order_relaxed);
      return;
  }
  FramedOutbox& lane = message.bulk ? bulk_outbox_ : priority_outbox_;
  (void)lane.Enqueue(SendGate::Encoded(message), message.no_expire);
  // While stalled nobody is reading: a wake-up would only cost a system call.
  if (!stalled) wake_();
}

void SendLanes::SetStreamPolicy(StreamPolicy policy) { send_gate_.SetStreamPolicy(std::move(policy)); }

// The offered counts are the goals that departures must reach, and the loss total is a baseline:
// losses from before the mark do not fail a flush, but a later one does, even of a message sent
// after the mark.
SendLanes::SendMark SendLanes::MarkSent() const {
  return SendMark{priority_outbox_.Offered(), bulk_outbox_.Offered(), LostFrames(), now_ns_()};
}

uint64_t SendLanes::LostFrames() const {
  // Frames turned away before a lane took them are lost too: a flush must
  // not call them written.
  return priority_outbox_.Dropped() + priority_outbox_.Discarded() + bulk_outbox_.Dropped() +
         bulk_outbox_.Discarded() + door_dropped_.load() + filtered_.load() + refused_read_only_.load();
}

// Each lane must reach its own count: for a mark of 5 priority and 2 bulk frames, 9 and 1 departed
// is not enough. Departed does not mean written, which is why WaitWritten also compares losses.
bool SendLanes::AllDeparted(const SendMark& mark) const {
  return priority_outbox_.DepartedFrames() >= mark.priority && bulk_outbox_.DepartedFrames() >= mark.bulk;
}

SendLanes::FlushResult SendLanes::WaitWritten(const SendMark& mark, SteadyClock::time_point deadline) {
  FlushResult result = FlushResult::kPending;
  (void)progress_.WaitUntil(deadline, [&] {
    // Departures first: a loss that let the frames leave is then seen by the
    // second read.
    const bool departed = AllDeparted(mark);
    if (LostFrames() != mark.lost) {
      result = FlushResult::kFailed;
    } else if (departed) {
      result = FlushResult::kWritten;
    } else if (!link_up_()) {
      // The link is asked last, so frames that all left without a loss count as written even if
      // the link has gone since. Otherwise a link that is down fails the flush without waiting for
      // the deadline.
      result = FlushResult::kFailed;
    }
    return result != FlushResult::kPending;
  });
  // Still kPending if the deadline came first.
  return result;
}

bool SendLanes::WaitForRoom(const Message& message, SteadyClock::time_point deadline) {
  // Encoding here is not wasted: the bytes stay in the message for the Send that follows. Room is
  // only observed, not reserved.
  const uint64_t size = SendGate::Encoded(message)->size();
  const FramedOutbox& lane = message.bulk ? bulk_outbox_ : priority_outbox_;
  return progress_.WaitUntil(deadline, [&] { return lane.HasRoomFor(size); });
}

int64_t SendLanes::IdleLeftNs(const SendMark& mark, std::chrono::nanoseconds idle) const {
  // Idle time runs from the later of the mark and the last write, so an old write does not use it
  // up. With the mark at 100 ms, a write at 250, `idle` of 200 and the time now 300, 150 ms are
  // left.
  return std::max(mark.taken_ns, LastWriteNs()) + idle.count() - now_ns_();
}

bool SendLanes::WaitDrained(const SendMark& mark, std::chrono::nanoseconds idle,
                            SteadyClock::time_point deadline) {
  const auto drained = [&] { return AllDeparted(mark) || !link_up_(); };
  for (;;) {
    // True means there is nothing more to wait for, not that the frames were written: a lost link
    // or a silent one also ends the wait. A write during the sleep moves the end of the idle time,
    // so each round works it out again.
    if (drained()) return true;
    const int64_t idle_left_ns = IdleLeftNs(mark, idle);
    if (idle_left_ns <= 0) return true;  // no byte written for `idle`
    const SteadyClock::time_point now = SteadyClock::now();
    if (now >= deadline) return false;
    (void)progress_.WaitUntil(std::min(deadline, now + std::chrono::nanoseconds(idle_left_ns)), drained);
  }
}

uint64_t SendLanes::DiscardQueued() {
  const uint64_t discarded = priority_outbox_.Clear() + bulk_outbox_.Clear();
  discarded_.fetch_add(discarded);
  // Lets a flush or a wait for room test again at once, as the lanes have just changed.
  progress_.Notify();
  return discarded;
}

// ---- Any thread

void SendLanes::RequestBulkFlush() {
  // Set before the wake-up, so the pass it brings finds the request. Pump does the clearing, as it
  // must wait for a frame boundary; requests made before then merge into one.
  bulk_flush_requested_.store(true);
  wake_();
}

void SendLanes::FillStats(EndpointStats* stats) const {
  // The counters are read one after another, not as one snapshot, so under traffic the figures
  // need not add up exactly.
  constexpr auto kRelaxed = std::memory_order_relaxed;
  stats->stalls = stalls_.load(kRelaxed);
  stats->frames_out = priority_outbox_.WrittenFrames() + bulk_outbox_.WrittenFrames();
  stats->bytes_out = priority_outbox_.WrittenBytes() + bulk_outbox_.WrittenBytes();
  stats->out_evicted = OutboxDropped();
  stats->out_shed = door_dropped_.load(kRelaxed) + bulk_flushed_.load(kRelaxed);
  stats->out_filtered = filtered_.load(kRelaxed);
  stats->out_discarded = discarded_.load();
  stats->out_queued = priority_outbox_.PendingFrames() + bulk_outbox_.PendingFrames();
}

// ---- The I/O thread

bool SendLanes::OutputPending() const {
  return priority_outbox_.HasPartialFrame() || priority_outbox_.QueuedFrames() != 0 ||
         bulk_outbox_.HasPartialFrame() || bulk_outbox_.QueuedFrames() != 0;
}

bool SendLanes::Pump(int fd) {
  if (read_only_link_.load()) {
    // Frames queued before the link turned out to be read-only.
    discarded_.fetch_add(priority_outbox_.Clear() + bulk_outbox_.Clear());
    // Having nothing to write to is not a failure, so the link is kept.
    return true;
  }
  bool wrote = false;
  const FramedOutbox::WriteFn write = [fd, &wrote](const uint8_t* data, size_t len) {
    const ssize_t n = WriteSome(fd, data, len);
    // Only bytes taken count as progress; a result of 0 or less goes to Drain unchanged and does
    // not put off a stall or extend the idle time.
    if (n > 0) wrote = true;
    return static_cast<int64_t>(n);
  };
  for (int step = 0; step < kMaxDrainSteps; ++step) {
    // A flush waits for a partly written bulk frame, so no frame is ever cut
    // short on the wire, and takes effect at the first boundary after it:
    // under a slow reader a pass may always end inside a bulk frame.
    if (bulk_flush_requested_.load() && !bulk_outbox_.HasPartialFrame()) {
      bulk_flushed_.fetch_add(bulk_outbox_.Clear(), std::memory_order_relaxed);
      bulk_flush_requested_.store(false);
    }
    // A partly written frame always goes first; otherwise the priority lane
    // wins at every frame boundary.
    const bool priority_goes = !bulk_outbox_.HasPartialFrame() &&
                               (priority_outbox_.HasPartialFrame() || priority_outbox_.QueuedFrames() != 0);
    FramedOutbox* lane = priority_goes ? &priority_outbox_ : &bulk_outbox_;
    // A failed drain ends the pass before the stall state is judged.
    if (!lane->Drain(write)) return false;
    if (lane->HasPartialFrame()) break;  // the descriptor takes no more now
    if (!OutputPending()) break;
  }
  const int64_t now_ns = now_ns_();
  if (wrote) last_write_ns_.store(now_ns, std::memory_order_relaxed);
  UpdateStallState(now_ns, wrote);
  // Frames were written, or moved into flight and so made room.
  progress_.Notify();
  return true;
}

void SendLanes::UpdateStallState(int64_t now_ns, bool wrote) {
  // The detector is told what is pending after the drain, so a pass that emptied the lanes reports
  // no output waiting.
  switch (stall_detector_.Observe(now_ns, wrote, OutputPending())) {
    case StallDetector::Change::kNone:
      return;
    case StallDetector::Change::kStalled:
      // From here on Send has the gate shed bulk and decimatable messages, and skips its wake-ups.
      stalled_.store(true);
      stalls_.fetch_add(1, std::memory_order_relaxed);
      log_->Emitf("kelpo-schema: link stalled (no reader for %lld ms) \u2014 shedding bulk/decimatable\n",
                  static_cast<long long>(stall_detector_.timeout_ns() / 1000000));
      return;
    case StallDetector::Change::kRecovered:
      stalled_.store(false);
      log_->Emitf("kelpo-schema: link recovered (%llu frames door-dropped while stalled)\n",
                  static_cast<unsigned long long>(door_dropped_.load()));
      // Pump has already left its loop when this runs, so bulk frames queued before the stall are
      // cleared in a later pass, which the wake-up brings about. They are counted as shed.
      RequestBulkFlush();
      return;
  }
}

void SendLanes::LinkLost() {
  discarded_.fetch_add(priority_outbox_.Clear() + bulk_outbox_.Clear());
  // A dead link is no longer stalled, and says nothing of recovery.
  stall_detector_.Reset();
  // Send reads this flag, not the detector, so it is lowered separately; left set, it would go on
  // shedding bulk on the next link.
  stalled_.store(false);
}

void SendLanes::TellLosses() {
  // Each total is read once, so a loss that comes in during the call is left for the next one.
  // Only the growth is reported: 12 evicted with 5 already told adds 7.
  const uint64_t evicted = OutboxDropped();
  const uint64_t discarded = discarded_.load();
  if (evicted != evicted_told_) log_->Count(evicted_tally_, evicted - evicted_told_);
  if (discarded != discarded_told_) log_->Count(discarded_tally_, discarded - discarded_told_);
  evicted_told_ = evicted;
  discarded_told_ = discarded;
}

void SendLanes::DropInFlight() {
  // Unlike LinkLost, this does not clear the lanes or touch the stall state.
  discarded_.fetch_add(priority_outbox_.DropInFlight() + bulk_outbox_.DropInFlight());
}

}  // namespace kelpo_schema::transport
