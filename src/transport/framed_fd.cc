#include "transport/framed_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace kelpo_schema::transport {
namespace {

constexpr int kPollTimeoutMs = 200;
constexpr int kIoThreadNiceness = 5;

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
      lanes_(policy, stall_timeout_ns, SteadyNowNs, log, [this] { Wake(); }, [this] { return Connected(); }),
      reopen_interval_ns_(reopen_interval_ns),
      receiver_(*this, log) {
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
    const bool read_only = (fcntl(candidate.get(), F_GETFL) & O_ACCMODE) == O_RDONLY;
    receiver_.LinkOpened(read_only && fstat(candidate.get(), &st) == 0 &&
                         (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)));
    lanes_.SetReadOnlyLink(read_only);
  }
  link_.reset(candidate.release());
  connected_.store(link_.valid());
  lanes_.progress().Notify();  // whoever waits for the link to come up
}

void FramedFdEndpoint::Start(MessageHandler on_message, CloseHandler on_closed) {
  receiver_.HandEach(std::move(on_message));
  on_closed_ = std::move(on_closed);
  StartThread();
}

void FramedFdEndpoint::StartBatched(BatchHandler on_batch, CloseHandler on_closed, Receive receive) {
  receiver_.HandBatches(std::move(on_batch), receive);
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
  receiver_.LinkEnded();  // a run being given up is told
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
    const bool backlogged = receiver_.Backlogged();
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
      if (receiver_.ReadPass(fd) && EndOfLink()) return;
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

bool FramedFdEndpoint::EndOfLink() {
  const bool gone_for_good = !opener_ || receiver_.LinkIsReplay();
  MarkLinkDead();
  if (gone_for_good) ReportClosedOnce();
  return gone_for_good;
}

void FramedFdEndpoint::MarkLinkDead() {
  if (link_.valid()) link_deaths_.fetch_add(1, std::memory_order_relaxed);
  // Counted before the link is seen closed, so that whoever sees it closed
  // sees the count.
  lanes_.LinkLost();
  link_.reset();
  connected_.store(false);
  receiver_.LinkEnded();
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
  if (fd >= 0) AdoptFd(fd);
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
  receiver_.FillStats(&s);
  lanes_.FillStats(&s);
  return s;
}

}  // namespace kelpo_schema::transport
