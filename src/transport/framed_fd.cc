#include "transport/framed_fd.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "transport/framing.h"
#include "transport/link.h"

namespace kelpo_schema::transport {
namespace {

constexpr int kPollTimeoutMs = 200;
constexpr size_t kReadChunkBytes = 4096;
constexpr int kMaxDrainSteps = 64;
constexpr int kIoThreadNiceness = 5;

WritePolicy PriorityLanePolicy() {
  WritePolicy p;
  p.overflow = OverflowMode::kDropOldest;
  p.batching = WriteBatching::kCoalesce;
  p.max_frames = 512;
  p.max_bytes = kUnboundedBytes;
  p.max_age_us = 0;
  p.large_frame_bytes = 0;
  return p;
}

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FramedFdEndpoint::FramedFdEndpoint(int fd, WritePolicy policy, long long stall_timeout_ns)
    : FramedFdEndpoint(Opener(), policy, 0, stall_timeout_ns) {
  AdoptFd(fd);
}

FramedFdEndpoint::FramedFdEndpoint(Opener opener, WritePolicy policy,
                                   long long reopen_interval_ns, long long stall_timeout_ns)
    : opener_(std::move(opener)),
      priority_outbox_(PriorityLanePolicy(), FramedOutbox::SteadyNowUs),
      bulk_outbox_(policy, FramedOutbox::SteadyNowUs),
      stall_timeout_ns_(stall_timeout_ns),
      reopen_interval_ns_(reopen_interval_ns) {
  // The wake channel lives as long as the endpoint: a sender on another
  // thread may signal it at any time, and a channel closed by Stop could have
  // its descriptor number reused for an unrelated file.
  (void)wake_.Open();
  if (opener_) AdoptFd(opener_());
}

FramedFdEndpoint::~FramedFdEndpoint() { FramedFdEndpoint::Stop(); }

void FramedFdEndpoint::AdoptFd(int fd) {
  if (fd < 0) {
    fd_ = -1;
  } else if (!SetNonblocking(fd)) {
    CloseFd(fd);
    fd_ = -1;
  } else {
    fd_ = fd;
    struct stat st;
    link_is_file_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    link_read_only_.store((fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY);
  }
  connected_.store(fd_ >= 0);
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
  if (fd_ >= 0) {
    CloseFd(fd_);
    fd_ = -1;
  }
  connected_.store(false);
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
    const int fd = fd_;
    pollfd entries[2] = {{wake_.read_fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    if (fd >= 0 && OutputPending()) entries[1].events |= POLLOUT;
    (void)poll(entries, fd >= 0 ? 2 : 1, kPollTimeoutMs);

    if ((entries[0].revents & POLLIN) && wake_.read_fd() >= 0) wake_.Drain();
    if (stop_.load()) return;
    Pump();
    if (fd >= 0 && fd_ == fd && (entries[1].revents & (POLLIN | POLLERR | POLLHUP))) {
      if (ReadInbound(fd)) return;
    }
    Tick(SteadyNowNs());
    if (stop_.load()) return;
  }
}

bool FramedFdEndpoint::OutputPending() const {
  return priority_outbox_.HasPartialFrame() || priority_outbox_.QueuedFrames() != 0 ||
         bulk_outbox_.HasPartialFrame() || bulk_outbox_.QueuedFrames() != 0;
}

void FramedFdEndpoint::Pump() {
  if (fd_ < 0) return;
  if (link_read_only_.load()) {
    // Frames queued before the link turned out to be read-only.
    out_discarded_.fetch_add(priority_outbox_.Clear() + bulk_outbox_.Clear());
    return;
  }
  long bytes_written = 0;
  const FramedOutbox::WriteFn write = [this, &bytes_written](const uint8_t* data, size_t len) {
    const ssize_t n = WriteSome(fd_, data, len);
    if (n > 0) bytes_written += n;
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
  UpdateStallState(bytes_written);
}

bool FramedFdEndpoint::ReadInbound(int fd) {
  uint8_t buf[kReadChunkBytes];
  const ssize_t n = ReadSome(fd, buf, sizeof buf);
  if (n == 0) return false;
  if (n < 0) {
    const bool gone_for_good = !opener_ || link_is_file_;
    MarkLinkDead();
    if (gone_for_good) ReportClosedOnce();
    return gone_for_good;
  }
  AppendReceived(buf, static_cast<size_t>(n));
  std::vector<Message> messages = ExtractFrames(rx_buffer_);
  if (rx_buffer_.size() > kMaxRxBufferBytes) {
    // A peer that never sends a delimiter must not grow memory without
    // limit. What is buffered cannot be a frame of this system: give it up
    // and start again after the next zero byte.
    std::fprintf(stderr,
                 "kelpo-schema: receive buffer overflow, discarded %zu bytes without a "
                 "frame delimiter\n",
                 rx_buffer_.size());
    rx_buffer_.clear();
    rx_buffer_.shrink_to_fit();
    skipping_junk_ = true;
  }
  if (on_message_) {
    for (Message& m : messages) on_message_(std::move(m), this);
  }
  return false;
}

void FramedFdEndpoint::AppendReceived(const uint8_t* data, size_t len) {
  if (skipping_junk_) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(data, 0, len));
    if (zero == nullptr) return;
    skipping_junk_ = false;
    len -= static_cast<size_t>(zero + 1 - data);
    data = zero + 1;
  }
  rx_buffer_.insert(rx_buffer_.end(), data, data + len);
}

void FramedFdEndpoint::MarkLinkDead() {
  const bool has_opener = static_cast<bool>(opener_);
  if (fd_ >= 0) {
    CloseFd(fd_);
    fd_ = -1;
  }
  connected_.store(false);
  priority_outbox_.Clear();
  bulk_outbox_.Clear();
  rx_buffer_.clear();
  skipping_junk_ = false;
  next_reopen_ns_ = 0;
  stalled_.store(false);
  if (!has_opener) ReportClosedOnce();
  last_progress_ns_ = 0;
}

void FramedFdEndpoint::ReportClosedOnce() {
  if (closed_reported_) return;
  closed_reported_ = true;
  if (on_closed_) on_closed_(this);
}

bool FramedFdEndpoint::Reopen() {
  if (!opener_) return false;
  const int fd = opener_();
  if (fd < 0) return fd_ >= 0;
  AdoptFd(fd);
  rx_buffer_.clear();
  skipping_junk_ = false;
  return fd_ >= 0;
}

void FramedFdEndpoint::Tick(long long now_ns) {
  if (fd_ >= 0 || !opener_ || now_ns < next_reopen_ns_) return;
  const int fd = opener_();
  if (fd >= 0) {
    AdoptFd(fd);
    rx_buffer_.clear();
    skipping_junk_ = false;
    if (fd_ >= 0) return;
  }
  next_reopen_ns_ = now_ns + reopen_interval_ns_;
}

// ---- Sending side and stall shedding ----

void FramedFdEndpoint::Send(const Message& message) {
  if (link_read_only_.load(std::memory_order_relaxed)) {
    out_discarded_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const bool stalled = stalled_.load(std::memory_order_relaxed);
  if (stalled && (message.bulk || message.decimatable)) {
    door_dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (stream_policy_) {
    const auto rule = stream_policy_->find(message.stream_id);
    if (rule != stream_policy_->end()) {
      if (rule->second.suppress) return;
      if (rule->second.min_interval_us != 0 && !message.bulk) {
        const int64_t now_us = FramedOutbox::SteadyNowUs();
        // The first message of a stream always passes, however recently
        // the steady clock started.
        const auto [last, first] = last_sent_us_.try_emplace(message.stream_id, now_us);
        if (!first) {
          if (now_us - last->second < rule->second.min_interval_us) return;
          last->second = now_us;
        }
      }
    }
  }
  if (!message.framed_cache) {
    message.framed_cache = std::make_shared<const std::vector<uint8_t>>(EncodeFramed(message));
  }
  FramedOutbox& lane = message.bulk ? bulk_outbox_ : priority_outbox_;
  (void)lane.Enqueue(message.framed_cache, message.no_expire);
  // While stalled nobody is reading: a wake-up would only cost a system call.
  if (!stalled) Wake();
}

void FramedFdEndpoint::SetStreamPolicy(StreamPolicy policy) { stream_policy_ = std::move(policy); }

void FramedFdEndpoint::RequestBulkFlush() {
  bulk_flush_requested_.store(true);
  Wake();
}

void FramedFdEndpoint::UpdateStallState(long bytes_written) {
  const int64_t now = SteadyNowNs();
  if (bytes_written > 0 || !OutputPending()) {
    last_progress_ns_ = now;
    if (bytes_written > 0 && stalled_.load()) {
      stalled_.store(false);
      std::fprintf(stderr,
                   "kelpo-schema: link recovered (%llu frames door-dropped while stalled)\n",
                   static_cast<unsigned long long>(door_dropped_.load()));
      RequestBulkFlush();
    }
    return;
  }
  if (last_progress_ns_ == 0) {
    last_progress_ns_ = now;  // the clock starts
    return;
  }
  if (now - last_progress_ns_ > stall_timeout_ns_ && !stalled_.load()) {
    stalled_.store(true);
    std::fprintf(stderr,
                 "kelpo-schema: link stalled (no reader for %lld ms) \u2014 shedding "
                 "bulk/decimatable\n",
                 static_cast<long long>(stall_timeout_ns_ / 1000000));
  }
}

}  // namespace kelpo_schema::transport
