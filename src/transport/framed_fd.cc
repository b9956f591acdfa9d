#include "transport/framed_fd.h"

#include <fcntl.h>
#include <poll.h>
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
constexpr int kIoThreadNiceness = 5;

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
      lanes_(policy, stall_timeout_ns, log, [this] { Wake(); }, [this] { return Connected(); }),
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
    lanes_.SetReadOnlyLink((fcntl(candidate.get(), F_GETFL) & O_ACCMODE) == O_RDONLY);
  }
  link_.reset(candidate.release());
  connected_.store(link_.valid());
  lanes_.progress().Notify();  // whoever waits for the link to come up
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

void FramedFdEndpoint::StopDelivering(std::chrono::milliseconds idle, SteadyClock::time_point deadline) {
  JoinIoThread();
  const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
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
  deframer_.Reset();  // the link's stream ends: a run being given up is told
  connected_.store(false);
  lanes_.DropInFlight();
  lanes_.progress().Notify();
}

void FramedFdEndpoint::Loop() {
  SetUpIoThread("ks_ep_io", kIoThreadNiceness);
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
    if (fd >= 0 && lanes_.OutputPending()) entries[1].events |= POLLOUT;
    (void)poll(entries, 3, kPollTimeoutMs);

    if ((entries[0].revents & POLLIN) && wake_.read_fd() >= 0) wake_.Drain();
    if (entries[2].revents & POLLIN) watch_readable_ = true;
    if (stop_.load()) return;
    Pump();
    if (fd >= 0 && link_.get() == fd && (backlogged || (entries[1].revents & (POLLIN | POLLERR | POLLHUP)))) {
      if (ReadInbound(fd)) return;
    }
    Tick(SteadyNowNs());
    lanes_.TellLosses();
    // A flood's count is reported once its interval is over, even when
    // nothing follows it.
    log_->Tick();
    if (stop_.load()) return;
  }
}

void FramedFdEndpoint::Pump() {
  if (!link_.valid()) return;
  if (!lanes_.Pump(link_.get())) MarkLinkDead();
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
      CountReceived(static_cast<uint64_t>(n), 0);
    } else {
      const size_t before = received_.size();
      deframer_.Feed(buf, static_cast<size_t>(n), &received_);
      CountReceived(static_cast<uint64_t>(n), received_.size() - before);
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

void FramedFdEndpoint::CountReceived(uint64_t bytes, uint64_t frames) {
  // One writer: plain stores of running totals, never a read-modify-write.
  constexpr auto kRelaxed = std::memory_order_relaxed;
  bytes_in_.store(bytes_in_.load(kRelaxed) + bytes, kRelaxed);
  frames_in_.store(frames_in_.load(kRelaxed) + frames, kRelaxed);
}

void FramedFdEndpoint::MarkLinkDead() {
  if (link_.valid()) link_deaths_.fetch_add(1, std::memory_order_relaxed);
  // Counted before the link is seen closed, so that whoever sees it closed
  // sees the count.
  lanes_.LinkLost();
  link_.reset();
  connected_.store(false);
  deframer_.Reset();
  next_reopen_ns_ = 0;
  lanes_.progress().Notify();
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

bool FramedFdEndpoint::WaitConnected(SteadyClock::time_point deadline) {
  return lanes_.progress().WaitUntil(deadline, [&] { return Connected(); });
}

EndpointStats FramedFdEndpoint::Stats() const {
  constexpr auto kRelaxed = std::memory_order_relaxed;
  EndpointStats s;
  s.connected = Connected();
  s.opens = opens_.load(kRelaxed);
  s.link_deaths = link_deaths_.load(kRelaxed);
  s.frames_in = frames_in_.load(kRelaxed);
  s.bytes_in = bytes_in_.load(kRelaxed);
  const DeframeCounts dropped = deframer_.counts();
  s.bad_cobs = dropped.bad_cobs;
  s.bad_frame = dropped.bad_frame;
  s.bad_header = dropped.bad_header;
  s.overflow_bytes = dropped.overflow_bytes;
  lanes_.FillStats(&s);
  return s;
}

}  // namespace kelpo_schema::transport
