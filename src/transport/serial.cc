#include "transport/serial.h"


#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "transport/link.h"
#include "transport/usb_state.h"

namespace kelpo_schema::transport {
namespace {

constexpr long long kReopenIntervalNs = 500 * 1000000LL;
constexpr long long kStallTimeoutNs = 3000 * 1000000LL;
constexpr long long kUsbProbeIntervalNs = 200 * 1000000LL;
constexpr int64_t kMinActionSpacingMs = 10000;
constexpr int64_t kLinkLostSpacingMs = 500;
constexpr int64_t kMaxActionSpacingMs = 300000;
// A wedge is never called sooner than the endpoint calls the link stalled.
static_assert(SerialWatchdog::kStuckOutputMs * 1000000 >= kStallTimeoutNs);
const char kConfigured[] = "CONFIGURED";

}  // namespace

int SerialWatchdog::tick(const std::string& usb_state, size_t pending, int64_t write_mark,
                         bool link_up, long long now_ms, const Action& act) {
  const bool configured = usb_state == kConfigured;
  // A descriptor opened before the host configured the gadget is live: tearing
  // it down only loses what the host sends first, and the carrier drop it
  // signals hangs up a host port that is still being opened.
  const bool reconfigured = !last_usb_state.empty() && last_usb_state != kConfigured &&
                            configured && (!link_up || link_saw_configured);
  if (!usb_state.empty()) last_usb_state = usb_state;
  if (link_was_up && !link_up) lost_since_action = true;
  link_was_up = link_up;
  link_saw_configured = link_up && (link_saw_configured || configured);

  const bool wrote = write_mark != last_write_mark;
  last_write_mark = write_mark;
  bool stuck = false;
  if (!link_up || pending == 0 || wrote) {
    if (link_up && wrote) saw_drain = true;
    quiet_since_ms = now_ms;
  } else if (saw_drain) {
    // Output that has never drained since the last action is not stuck:
    // the peer may simply not have opened the port yet.
    stuck = configured && now_ms - quiet_since_ms >= kStuckOutputMs;
  }

  if (!reconfigured && !stuck && link_up) return kNoAction;

  int64_t spacing_ms = kMinActionSpacingMs;
  if (!link_up && lost_since_action) {
    spacing_ms = kLinkLostSpacingMs;
  } else if (!link_up && !reconfigured && !stuck && reopen_failures >= 3) {
    spacing_ms = std::min(kMinActionSpacingMs << (std::min(reopen_failures, 7) - 2),
                          kMaxActionSpacingMs);
  }
  // Inside the spacing the counters stay, so stuck output fires again later; a
  // reconfiguration seen here is not remembered.
  if (now_ms - last_action_ms < spacing_ms) return kNoAction;

  last_action_ms = now_ms;
  lost_since_action = false;
  quiet_since_ms = now_ms;
  saw_drain = false;
  link_saw_configured = false;  // the action's descriptor is a new one
  const int verdict = reconfigured ? kReconfigured : stuck ? kStuckOutput : kLinkClosed;
  if (act) {
    const bool open = act();
    reopen_failures = open ? 0 : reopen_failures + 1;
    // A link that dies before the next step was still up after this one.
    link_was_up = open;
  }
  return verdict;
}

void SerialWatchdog::NoteLinkOpened() {
  reopen_failures = 0;
  link_was_up = true;
  link_saw_configured = false;
}

std::string OpenNotes::LineFor(const std::string& path, const SerialOpen& opened) {
  char line[DiagnosticLog::kMaxLineBytes];
  const char* p = path.c_str();
  switch (opened.failure) {
    case OpenFailure::kNone:
      return "";
    case OpenFailure::kMissing:
      std::snprintf(line, sizeof line, "kelpo-schema: waiting for %s to appear", p);
      break;
    case OpenFailure::kInUse:
      std::snprintf(line, sizeof line,
                    "kelpo-schema: %s is in use by another program (locked or exclusive); retrying", p);
      break;
    case OpenFailure::kNotALink:
      if (path.empty()) {
        std::snprintf(line, sizeof line, "kelpo-schema: an empty path is not a serial link");
      } else {
        std::snprintf(line, sizeof line, "kelpo-schema: %s is %s, not a serial link", p, opened.kind);
      }
      break;
    case OpenFailure::kError:
      std::snprintf(line, sizeof line, "kelpo-schema: cannot open %s: %s", p, std::strerror(opened.error));
      break;
  }
  return line;
}

std::string OpenNotes::Note(const std::string& path, const SerialOpen& opened, LinkHistory history) {
  if (opened.failure == OpenFailure::kNone) {
    const bool lost_a_live_link =
        opened_ && history.deaths != at_open_.deaths && history.bytes_in != at_open_.bytes_in;
    const bool ends_loss = !last_.empty() || lost_a_live_link;
    const bool again = opened_;
    last_.clear();
    opened_ = true;
    at_open_ = history;
    if (!ends_loss) return "";
    char line[DiagnosticLog::kMaxLineBytes];
    std::snprintf(line, sizeof line,
                  again ? "kelpo-schema: %s opened again, the link is up again" : "kelpo-schema: %s opened, the link is up",
                  path.c_str());
    return line;
  }
  std::string line = LineFor(path, opened);
  if (line == last_) return "";
  last_ = line;
  return line;
}

SerialEndpoint::SerialEndpoint(Opener opener, WritePolicy policy, UsbStateReader usb_state_reader,
                               DiagnosticLog& log)
    : FramedFdEndpoint(std::move(opener), policy, kReopenIntervalNs, kStallTimeoutNs, log),
      usb_state_reader_(std::move(usb_state_reader)),
      opener_state_(std::make_shared<OpenerState>()),
      log_(&log) {}

SerialEndpoint::SerialEndpoint(std::string path, WritePolicy policy,
                               UsbStateReader usb_state_reader, DiagnosticLog& log)
    : SerialEndpoint(std::move(path), std::make_shared<OpenerState>(), Inotify::Make(), policy,
                     std::move(usb_state_reader), log) {}

SerialEndpoint::SerialEndpoint(std::string path, Inotify inotify, WritePolicy policy,
                               UsbStateReader usb_state_reader, DiagnosticLog& log)
    : SerialEndpoint(std::move(path), std::make_shared<OpenerState>(), std::move(inotify), policy,
                     std::move(usb_state_reader), log) {}

SerialEndpoint::SerialEndpoint(std::string path, State state, Inotify inotify, WritePolicy policy,
                               UsbStateReader usb_state_reader, DiagnosticLog& log)
    : FramedFdEndpoint(MakeFactory(path, log, state), policy, kReopenIntervalNs, kStallTimeoutNs, log),
      usb_state_reader_(std::move(usb_state_reader)),
      opener_state_(std::move(state)),
      log_(&log),
      path_(std::move(path)) {
  // The opener ran once already, in the base's constructor: a first open.
  opener_state_->link_deaths = &LinkDeaths();
  opener_state_->bytes_in = &BytesIn();
  // Armed after the first open: a device that appears in between is opened
  // by the watchdog's first step after Start, which acts at once.
  path_watch_.emplace(path_, std::move(inotify));
  PollAlso(path_watch_->fd());
}

SerialEndpoint::~SerialEndpoint() { Stop(); }

FramedFdEndpoint::Opener SerialEndpoint::MakeFactory(std::string path, DiagnosticLog& log, State state) {
  if (!state) state = std::make_shared<OpenerState>();
  return [path = std::move(path), log = &log, state = std::move(state)] {
    const SerialOpen opened = OpenSerialLink(path.c_str());
    state->last_failure = opened.failure;
    if (opened.failure == OpenFailure::kInUse) state->refused_opens.fetch_add(1, std::memory_order_relaxed);
    LinkHistory history;
    if (state->link_deaths) history.deaths = state->link_deaths->load(std::memory_order_relaxed);
    if (state->bytes_in) history.bytes_in = state->bytes_in->load(std::memory_order_relaxed);
    const std::string line = state->notes.Note(path, opened, history);
    if (!line.empty()) log->Emit(line);
    return opened.fd;
  };
}

std::string SerialEndpoint::ReadUsbState() { return ReadFollowedUsbState().state; }

void SettleRetry::Begin(int64_t now_ns) {
  step_ns = kFirstStepNs;
  next_ns = now_ns + step_ns;
  until_ns = now_ns + kWindowNs;
}

bool SettleRetry::Due(int64_t now_ns) {
  if (step_ns == 0 || now_ns < next_ns) return false;
  step_ns *= 2;
  next_ns = now_ns + step_ns;
  if (next_ns > until_ns) step_ns = 0;
  return true;
}

bool SerialEndpoint::OpenNow() {
  // Like a watchdog action, this discards what was queued for no link or for
  // the old device. A failure is not counted in the watchdog's back-off,
  // which paces only the watchdog's own tries.
  MarkLinkDead();
  if (!Reopen()) return false;
  watchdog_.NoteLinkOpened();
  settle_.Clear();
  return true;
}

void SerialEndpoint::FollowPath(int64_t now_ns) {
  if (LinkOpen() && !NamesAnotherFile(LinkFd(), path_.c_str())) return;
  if (!OpenNow()) settle_.Begin(now_ns);
}

std::string SerialEndpoint::UsbState() const {
  MutexLock lock(published_mutex_);
  return published_usb_state_;
}

bool SerialEndpoint::PathChanged(int64_t now_ns) {
  if (!path_watch_) return false;
  bool changed = TakeWatchReadable() && path_watch_->Changed();
  if (path_watch_->polling()) {
    if (!polling_told_) {
      polling_told_ = true;
      log_->Emitf("kelpo-schema: cannot watch %s for changes (%s); looking at it every %lld ms instead",
                  path_.c_str(), std::strerror(path_watch_->error()),
                  static_cast<long long>(kRescanIntervalNs / 1000000));
    }
    if (now_ns >= next_rescan_ns_) {
      next_rescan_ns_ = now_ns + kRescanIntervalNs;
      changed |= path_watch_->Rescan();
    }
  }
  return changed;
}

void SerialEndpoint::Tick(long long now_ns) {
  const bool in_use = opener_state_->last_failure == OpenFailure::kInUse;
  if (PathChanged(now_ns)) {
    FollowPath(now_ns);
  } else if (settle_.Due(now_ns) && !LinkOpen()) {
    (void)OpenNow();
  } else if (!LinkOpen() && in_use && now_ns >= next_in_use_try_ns_) {
    next_in_use_try_ns_ = now_ns + kInUseRetryNs;
    (void)OpenNow();
  }
  // The watchdog steps with the probe: a file read per step is all it needs.
  if (now_ns - last_usb_probe_ns_ < kUsbProbeIntervalNs) return;
  last_usb_probe_ns_ = now_ns;
  std::string state = usb_state_reader_ ? usb_state_reader_() : std::string();
  if (state != usb_state_) {
    usb_state_ = std::move(state);
    MutexLock lock(published_mutex_);
    published_usb_state_ = usb_state_;
  }
  const SendLanes& out = lanes();
  (void)watchdog_.tick(usb_state_, out.UnsentBytes(), out.LastWriteNs(), LinkOpen(), now_ns / 1000000, [this] {
    MarkLinkDead();
    return Reopen();
  });
}

}  // namespace kelpo_schema::transport
