#include "transport/framed_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace kelpo_schema::transport {
namespace {

constexpr int kPollTimeoutMs = 200;
constexpr size_t kReadChunkBytes = 4096;
// A read pass takes what the descriptor holds, up to this much, so that
// writing and Tick keep their turn under a peer that never pauses.
constexpr size_t kMaxReadBytesPerPass = 64 * 1024;
constexpr int kMaxDrainSteps = 64;
constexpr int kIoThreadNiceness = 5;

// Replies and control: small, and the newest matter most.
constexpr WritePolicy kPriorityLanePolicy = WritePolicy::DropOldest(512, WriteBatching::kCoalesce);

int64_t NsSinceEpoch(FramedFdEndpoint::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t SteadyNowNs() { return NsSinceEpoch(FramedFdEndpoint::Clock::now()); }

// One read as a recorder keeps it: the bytes, and when the host had them by
// its wall clock (so that a recording can be lined up with other logs).
Message RawChunk(const uint8_t* data, size_t len) {
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  Message chunk;
  chunk.timestamp.seconds = now_ns / 1000000000;
  chunk.timestamp.nanos = static_cast<int32_t>(now_ns % 1000000000);
  chunk.payload = wire::Payload(std::string_view(reinterpret_cast<const char*>(data), len));
  return chunk;
}

}  // namespace

FramedFdEndpoint::FramedFdEndpoint(int fd, WritePolicy policy, long long stall_timeout_ns,
                                   DiagnosticLog& log)
    : FramedFdEndpoint(Opener(), policy, 0, stall_timeout_ns, log) {
  AdoptFd(fd);
}

FramedFdEndpoint::FramedFdEndpoint(Opener opener, WritePolicy policy,
                                   long long reopen_interval_ns, long long stall_timeout_ns,
                                   DiagnosticLog& log)
    : opener_(std::move(opener)),
      log_(&log),
      priority_outbox_(kPriorityLanePolicy, FramedOutbox::SteadyNowUs),
      bulk_outbox_(policy, FramedOutbox::SteadyNowUs),
      stall_clock_(stall_timeout_ns),
      send_gate_(FramedOutbox::SteadyNowUs),
      reopen_interval_ns_(reopen_interval_ns),
      deframer_(kMaxRxBufferBytes, log) {
  // The wake channel lives as long as the endpoint: a sender on another
  // thread may signal it at any time, and a channel closed by Stop could have
  // its descriptor number reused for an unrelated file.
  (void)wake_.Open();
  if (opener_) AdoptFd(opener_());
}

FramedFdEndpoint::~FramedFdEndpoint() { FramedFdEndpoint::Stop(); }

void FramedFdEndpoint::AdoptFd(int fd) {
  UniqueFd candidate(fd);
  if (candidate.valid() && !SetNonblocking(candidate.get())) candidate.reset();
  if (candidate.valid()) opens_.fetch_add(1, std::memory_order_relaxed);
  if (candidate.valid()) {
    struct stat st;
    link_is_replay_ = fstat(candidate.get(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) &&
                      (fcntl(candidate.get(), F_GETFL) & O_ACCMODE) == O_RDONLY;
    replay_ended_ = false;
    link_read_only_.store((fcntl(candidate.get(), F_GETFL) & O_ACCMODE) == O_RDONLY);
  }
  link_ = std::move(candidate);
  connected_.store(link_.valid());
  progress_.Notify();  // whoever waits for the link to come up
}

void FramedFdEndpoint::Start(MessageHandler on_message, CloseHandler on_closed) {
  on_message_ = std::move(on_message);
  on_batch_ = nullptr;
  receive_ = Receive::kFrames;
  on_closed_ = std::move(on_closed);
  StartThread();
}

void FramedFdEndpoint::StartBatched(BatchHandler on_batch, CloseHandler on_closed, Receive receive) {
  on_batch_ = std::move(on_batch);
  on_message_ = nullptr;
  receive_ = receive;
  on_closed_ = std::move(on_closed);
  StartThread();
}

void FramedFdEndpoint::StartThread() {
  (void)wake_.Open();  // without it the thread still runs, on its poll time-out
  stop_.store(false);
  thread_ = std::thread(&FramedFdEndpoint::Loop, this);
}

void FramedFdEndpoint::Stop() {
  JoinIoThread();
  CloseAfterStop();
}

void FramedFdEndpoint::StopDelivering(std::chrono::milliseconds idle, Clock::time_point deadline) {
  JoinIoThread();
  const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  const int limit_ms = static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
  if (link_.valid() && WaitOutputSent(link_.get(), static_cast<int>(idle.count()), limit_ms)) {
    // Nothing is left in the driver, so nothing stale can reach the next
    // opener; a flush now could only cut off what a pty peer has not read.
    CloseFdKeepingOutput(link_.release());
  }
  CloseAfterStop();
}

void FramedFdEndpoint::JoinIoThread() {
  stop_.store(true);
  Wake();
  if (thread_.joinable()) thread_.join();
}

void FramedFdEndpoint::CloseAfterStop() {
  link_.reset();
  connected_.store(false);
  // The rest of a half-written frame must never open the next link: the
  // peer would see a corrupt frame there.
  discarded_.fetch_add(priority_outbox_.DropInFlight() + bulk_outbox_.DropInFlight());
  progress_.Notify();
}

uint64_t FramedFdEndpoint::DiscardQueued() {
  const uint64_t discarded = priority_outbox_.Clear() + bulk_outbox_.Clear();
  discarded_.fetch_add(discarded);
  progress_.Notify();
  return discarded;
}

void FramedFdEndpoint::Loop() {
  SetCurrentThreadName("ks_ep_io");
  // A pipe or tty peer that went away must be a write error, not a signal
  // that kills the process; sockets already write with MSG_NOSIGNAL.
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  (void)pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
  (void)setpriority(PRIO_PROCESS, 0, kIoThreadNiceness);  // this thread, on Linux
  if (stop_.load()) return;
  for (;;) {
    const int fd = link_.get();
    // While a paced consumer has no room the link is not polled (a file is
    // always readable, a FIFO whose writer left always hangs up): the
    // consumer's wake-up ends the wait.
    const bool backlogged = Backlogged();
    // poll skips negative descriptors: no link, or nothing else to watch.
    pollfd entries[3] = {
        {wake_.read_fd(), POLLIN, 0}, {backlogged ? -1 : fd, POLLIN, 0}, {watch_fd_, POLLIN, 0}};
    if (fd >= 0 && OutputPending()) entries[1].events |= POLLOUT;
    (void)poll(entries, 3, kPollTimeoutMs);

    if ((entries[0].revents & POLLIN) && wake_.read_fd() >= 0) wake_.Drain();
    if (entries[2].revents & POLLIN) watch_readable_ = true;
    if (stop_.load()) return;
    Pump();
    if (fd >= 0 && link_.get() == fd && (backlogged || (entries[1].revents & (POLLIN | POLLERR | POLLHUP)))) {
      if (ReadInbound(fd)) return;
    }
    Tick(SteadyNowNs());
    // A flood's count is reported once its interval is over, even when
    // nothing follows it.
    log_->Tick();
    if (stop_.load()) return;
  }
}

bool FramedFdEndpoint::OutputPending() const {
  return priority_outbox_.HasPartialFrame() || priority_outbox_.QueuedFrames() != 0 ||
         bulk_outbox_.HasPartialFrame() || bulk_outbox_.QueuedFrames() != 0;
}

void FramedFdEndpoint::Pump() {
  if (!link_.valid()) return;
  if (link_read_only_.load()) {
    // Frames queued before the link turned out to be read-only.
    discarded_.fetch_add(priority_outbox_.Clear() + bulk_outbox_.Clear());
    return;
  }
  bool wrote = false;
  const FramedOutbox::WriteFn write = [fd = link_.get(), &wrote](const uint8_t* data, size_t len) {
    const ssize_t n = WriteSome(fd, data, len);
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
    if (!lane->Drain(write)) {
      MarkLinkDead();
      return;
    }
    if (lane->HasPartialFrame()) break;  // the descriptor takes no more now
    if (!OutputPending()) break;
  }
  const int64_t now_ns = SteadyNowNs();
  if (wrote) last_write_ns_.store(now_ns, std::memory_order_relaxed);
  ObserveWritePass(now_ns, wrote);
  // Frames were written, or moved into flight and so made room.
  progress_.Notify();
}

bool FramedFdEndpoint::ReadInbound(int fd) {
  // A replay is read no faster than its consumer takes the frames.
  if (!DeliverReceived()) return false;
  if (replay_ended_) return EndOfLink();
  // Reads until the descriptor would block (or the pass bound), then hands
  // everything over at once: one hand-off and one consumer wake-up per pass
  // instead of one per read. Nothing waits for more bytes than are there.
  uint8_t buf[kReadChunkBytes];
  bool dead = false;
  for (size_t taken = 0; taken < kMaxReadBytesPerPass;) {
    const ssize_t n = ReadSome(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      dead = true;
      break;
    }
    if (receive_ == Receive::kRawChunks) {
      received_.push_back(RawChunk(buf, static_cast<size_t>(n)));
      PublishReceived(static_cast<uint64_t>(n), 0);
    } else {
      const size_t before = received_.size();
      deframer_.Feed(buf, static_cast<size_t>(n), &received_);
      PublishReceived(static_cast<uint64_t>(n), received_.size() - before);
    }
    taken += static_cast<size_t>(n);
  }
  // Frames that arrived before the link died are still delivered, first.
  const bool all_taken = DeliverReceived();
  if (!dead) return false;
  if (!all_taken) {
    replay_ended_ = true;  // ended once the consumer has taken the rest
    return false;
  }
  return EndOfLink();
}

bool FramedFdEndpoint::EndOfLink() {
  const bool gone_for_good = !opener_ || link_is_replay_;
  MarkLinkDead();
  if (gone_for_good) ReportClosedOnce();
  return gone_for_good;
}

bool FramedFdEndpoint::DeliverReceived() {
  if (received_.empty()) return true;
  if (on_replay_ && link_is_replay_) {
    received_taken_ = on_replay_(received_, received_taken_);
    if (received_taken_ < received_.size()) return false;
  } else if (received_taken_ != 0) {
    // The rest of a replay's backlog, after the link changed to a live one.
    received_.erase(received_.begin(), received_.begin() + static_cast<ptrdiff_t>(received_taken_));
    received_taken_ = 0;
    return DeliverReceived();
  } else if (on_batch_) {
    on_batch_(received_, this);
  } else if (on_message_) {
    for (Message& m : received_) on_message_(std::move(m), this);
  }
  received_.clear();
  received_taken_ = 0;
  return true;
}

void FramedFdEndpoint::PublishReceived(uint64_t bytes, uint64_t frames) {
  // One writer: plain stores of running totals, never a read-modify-write.
  constexpr auto kRelaxed = std::memory_order_relaxed;
  bytes_in_.store(bytes_in_.load(kRelaxed) + bytes, kRelaxed);
  frames_in_.store(frames_in_.load(kRelaxed) + frames, kRelaxed);
  const DeframeCounts& counts = deframer_.counts();
  bad_cobs_.store(counts.bad_cobs, kRelaxed);
  bad_frame_.store(counts.bad_frame, kRelaxed);
  bad_header_.store(counts.bad_header, kRelaxed);
  overflow_bytes_.store(counts.overflow_bytes, kRelaxed);
}

void FramedFdEndpoint::MarkLinkDead() {
  if (link_.valid()) link_deaths_.fetch_add(1, std::memory_order_relaxed);
  // Counted before the link is seen closed, so that whoever sees it closed
  // sees the count.
  discarded_.fetch_add(priority_outbox_.Clear() + bulk_outbox_.Clear());
  link_.reset();
  connected_.store(false);
  deframer_.Reset();
  next_reopen_ns_ = 0;
  // A dead link is no longer stalled, and says nothing of recovery.
  stall_clock_.Reset();
  stalled_.store(false);
  progress_.Notify();
  if (!opener_) ReportClosedOnce();
}

void FramedFdEndpoint::ReportClosedOnce() {
  if (closed_reported_) return;
  closed_reported_ = true;
  if (on_closed_) on_closed_(this);
}

bool FramedFdEndpoint::TryOpen() {
  const int fd = opener_();
  if (fd >= 0) {
    AdoptFd(fd);
    deframer_.Reset();
  }
  return link_.valid();
}

bool FramedFdEndpoint::Reopen() { return opener_ && TryOpen(); }

void FramedFdEndpoint::Tick(long long now_ns) {
  if (link_.valid() || !opener_ || now_ns < next_reopen_ns_) return;
  if (!TryOpen()) next_reopen_ns_ = now_ns + reopen_interval_ns_;
}

// ---- Sending side and stall shedding ----

void FramedFdEndpoint::Send(const Message& message) {
  if (link_read_only_.load(std::memory_order_relaxed)) {
    refused_read_only_.fetch_add(1, std::memory_order_relaxed);
    discarded_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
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
  if (!stalled) Wake();
}

void FramedFdEndpoint::SetStreamPolicy(StreamPolicy policy) {
  send_gate_.SetStreamPolicy(std::move(policy));
}

void FramedFdEndpoint::RequestBulkFlush() {
  bulk_flush_requested_.store(true);
  Wake();
}

void FramedFdEndpoint::ObserveWritePass(int64_t now_ns, bool wrote) {
  switch (stall_clock_.Observe(now_ns, wrote, OutputPending())) {
    case StallClock::Change::kNone:
      return;
    case StallClock::Change::kStalled:
      stalled_.store(true);
      stalls_.fetch_add(1, std::memory_order_relaxed);
      log_->Emitf("kelpo-schema: link stalled (no reader for %lld ms) \u2014 shedding bulk/decimatable\n",
                 static_cast<long long>(stall_clock_.timeout_ns() / 1000000));
      return;
    case StallClock::Change::kRecovered:
      stalled_.store(false);
      log_->Emitf("kelpo-schema: link recovered (%llu frames door-dropped while stalled)\n",
                 static_cast<unsigned long long>(door_dropped_.load()));
      RequestBulkFlush();
      return;
  }
}

// ---- Counters and waiting senders ----

EndpointStats FramedFdEndpoint::Stats() const {
  constexpr auto kRelaxed = std::memory_order_relaxed;
  EndpointStats s;
  s.connected = Connected();
  s.opens = opens_.load(kRelaxed);
  s.link_deaths = link_deaths_.load(kRelaxed);
  s.stalls = stalls_.load(kRelaxed);
  s.frames_in = frames_in_.load(kRelaxed);
  s.bytes_in = bytes_in_.load(kRelaxed);
  s.bad_cobs = bad_cobs_.load(kRelaxed);
  s.bad_frame = bad_frame_.load(kRelaxed);
  s.bad_header = bad_header_.load(kRelaxed);
  s.overflow_bytes = overflow_bytes_.load(kRelaxed);
  s.frames_out = priority_outbox_.WrittenFrames() + bulk_outbox_.WrittenFrames();
  s.bytes_out = priority_outbox_.WrittenBytes() + bulk_outbox_.WrittenBytes();
  s.out_evicted = OutboxDropped();
  s.out_shed = door_dropped_.load(kRelaxed) + bulk_flushed_.load(kRelaxed);
  s.out_filtered = filtered_.load(kRelaxed);
  s.out_discarded = discarded_.load();
  s.out_queued = priority_outbox_.PendingFrames() + bulk_outbox_.PendingFrames();
  return s;
}

uint64_t FramedFdEndpoint::LostFrames() const {
  // Frames turned away before a lane took them are lost too: a flush must
  // not call them written.
  return priority_outbox_.Dropped() + priority_outbox_.Discarded() + bulk_outbox_.Dropped() +
         bulk_outbox_.Discarded() + door_dropped_.load() + filtered_.load() + refused_read_only_.load();
}

FramedFdEndpoint::SendMark FramedFdEndpoint::MarkSent() const {
  return SendMark{priority_outbox_.Offered(), bulk_outbox_.Offered(), LostFrames(), Clock::now()};
}

bool FramedFdEndpoint::Left(const SendMark& mark) const {
  return priority_outbox_.Left() >= mark.priority && bulk_outbox_.Left() >= mark.bulk;
}

FramedFdEndpoint::FlushResult FramedFdEndpoint::WaitWritten(const SendMark& mark,
                                                            Clock::time_point deadline) {
  FlushResult result = FlushResult::kPending;
  (void)progress_.WaitUntil(deadline, [&] {
    // Left first: a loss that let the frames leave is then seen by the
    // second read.
    const bool left = Left(mark);
    if (LostFrames() != mark.lost) {
      result = FlushResult::kFailed;
    } else if (left) {
      result = FlushResult::kWritten;
    } else if (!Connected()) {
      result = FlushResult::kFailed;
    }
    return result != FlushResult::kPending;
  });
  return result;
}

bool FramedFdEndpoint::WaitForRoom(const Message& message, Clock::time_point deadline) {
  const uint64_t size = SendGate::Encoded(message)->size();
  const FramedOutbox& lane = message.bulk ? bulk_outbox_ : priority_outbox_;
  return progress_.WaitUntil(deadline, [&] { return lane.HasRoomFor(size); });
}

bool FramedFdEndpoint::WaitConnected(Clock::time_point deadline) {
  return progress_.WaitUntil(deadline, [&] { return Connected(); });
}

bool FramedFdEndpoint::WaitDrained(const SendMark& mark, std::chrono::nanoseconds idle,
                                   Clock::time_point deadline) {
  const int64_t mark_ns = NsSinceEpoch(mark.taken);
  auto idle_until = [&] {
    return Clock::time_point(std::chrono::nanoseconds(
               std::max(mark_ns, last_write_ns_.load(std::memory_order_relaxed)))) +
           idle;
  };
  for (;;) {
    const Clock::time_point idle_end = idle_until();
    if (progress_.WaitUntil(std::min(deadline, idle_end), [&] { return Left(mark) || !Connected(); })) {
      return true;
    }
    const Clock::time_point now = Clock::now();
    if (now >= idle_until()) return true;  // no byte written for `idle`
    if (now >= deadline) return false;
  }
}

}  // namespace kelpo_schema::transport
