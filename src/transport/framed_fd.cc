#include "transport/framed_fd.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>

namespace kelpo_schema::transport {
namespace {

constexpr int kPollTimeoutMs = 200;
constexpr size_t kReadChunkBytes = 4096;
constexpr int kMaxDrainSteps = 64;
constexpr int kIoThreadNiceness = 5;

// Replies and control: small, and the newest matter most.
constexpr WritePolicy kPriorityLanePolicy = WritePolicy::DropOldest(512, WriteBatching::kCoalesce);

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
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
  link_ = std::move(candidate);
}

void FramedFdEndpoint::Start(MessageHandler on_message, CloseHandler on_closed) {
  on_message_ = std::move(on_message);
  on_closed_ = std::move(on_closed);
  (void)wake_.Open();  // without it the thread still runs, on its poll time-out
  stop_.store(false);
  thread_ = std::thread(&FramedFdEndpoint::Loop, this);
}

void FramedFdEndpoint::Stop() {
  stop_.store(true);
  Wake();
  if (thread_.joinable()) thread_.join();
  link_.reset();
  // The rest of a half-written frame must never open the next link: the
  // peer would see a corrupt frame there.
  priority_outbox_.DropInFlight();
  bulk_outbox_.DropInFlight();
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
    pollfd entries[2] = {{wake_.read_fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    if (fd >= 0 && OutputPending()) entries[1].events |= POLLOUT;
    (void)poll(entries, fd >= 0 ? 2 : 1, kPollTimeoutMs);

    if ((entries[0].revents & POLLIN) && wake_.read_fd() >= 0) wake_.Drain();
    if (stop_.load()) return;
    Pump();
    if (fd >= 0 && link_.get() == fd && (entries[1].revents & (POLLIN | POLLERR | POLLHUP))) {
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
      bulk_outbox_.Clear();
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
  ObserveWritePass(wrote);
}

bool FramedFdEndpoint::ReadInbound(int fd) {
  uint8_t buf[kReadChunkBytes];
  const ssize_t n = ReadSome(fd, buf, sizeof buf);
  if (n == 0) return false;
  if (n < 0) {
    MarkLinkDead();
    return !opener_;
  }
  std::vector<Message> messages = deframer_.Feed(buf, static_cast<size_t>(n));
  if (on_message_) {
    for (Message& m : messages) on_message_(std::move(m), this);
  }
  return false;
}

void FramedFdEndpoint::MarkLinkDead() {
  link_.reset();
  priority_outbox_.Clear();
  bulk_outbox_.Clear();
  deframer_.Reset();
  next_reopen_ns_ = 0;
  // A dead link is no longer stalled, and says nothing of recovery.
  stall_clock_.Reset();
  stalled_.store(false);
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
  const bool stalled = stalled_.load(std::memory_order_relaxed);
  switch (send_gate_.Admit(message, stalled)) {
    case SendGate::Verdict::kPass:
      break;
    case SendGate::Verdict::kShedAtDoor:
      door_dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    case SendGate::Verdict::kSuppressed:
    case SendGate::Verdict::kRateLimited:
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

void FramedFdEndpoint::ObserveWritePass(bool wrote) {
  switch (stall_clock_.Observe(SteadyNowNs(), wrote, OutputPending())) {
    case StallClock::Change::kNone:
      return;
    case StallClock::Change::kStalled:
      stalled_.store(true);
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

}  // namespace kelpo_schema::transport
