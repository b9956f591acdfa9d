#include "transport/serial.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "transport/link.h"

namespace kelpo_schema::transport {
namespace {

constexpr long long kReopenIntervalNs = 500 * 1000000LL;
constexpr long long kStallTimeoutNs = 3000 * 1000000LL;
constexpr long long kUsbProbeIntervalNs = 200 * 1000000LL;
constexpr int64_t kMinActionSpacingMs = 10000;
constexpr int64_t kLinkLostSpacingMs = 500;
constexpr int64_t kMaxActionSpacingMs = 300000;
constexpr int kStuckTicks = 3;
const char kConfigured[] = "CONFIGURED";

// Owns an open directory stream; closedir on every return path.
using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

// At most 63 bytes of a sysfs state file, trailing spaces and newlines
// removed, ASCII letters upper-cased; "" when unreadable.
std::string ReadStateFile(const char* path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "r"), std::fclose);
  if (!file) return "";
  char buf[64] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, file.get());
  std::string state(buf, n);
  while (!state.empty() && (state.back() == ' ' || state.back() == '\n')) state.pop_back();
  for (char& c : state) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return state;
}

}  // namespace

int SerialWatchdog::tick(const std::string& usb_state, size_t pending, bool link_up,
                         long long now_ms, const Action& act) {
  const bool reconfigured =
      !last_usb_state.empty() && last_usb_state != kConfigured && usb_state == kConfigured;
  if (!usb_state.empty()) last_usb_state = usb_state;
  if (link_was_up && !link_up) lost_since_action = true;
  link_was_up = link_up;

  bool stuck = false;
  if (!link_up) {
    stuck_ticks = 0;
  } else if (pending < last_pending) {
    saw_drain = true;
    stuck_ticks = 0;
  } else if (pending == 0) {
    stuck_ticks = 0;
  } else if (saw_drain) {
    // Output that has never drained since the last action is not stuck:
    // the peer may simply not have opened the port yet.
    if (++stuck_ticks >= kStuckTicks) stuck = usb_state == kConfigured;
  }
  last_pending = pending;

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
  stuck_ticks = 0;
  last_pending = 0;
  saw_drain = false;
  const int verdict = reconfigured ? kReconfigured : stuck ? kStuckOutput : kLinkClosed;
  if (act) {
    const bool open = act();
    reopen_failures = open ? 0 : reopen_failures + 1;
    // A link that dies before the next step was still up after this one.
    link_was_up = open;
  }
  return verdict;
}

SerialEndpoint::SerialEndpoint(Opener opener, WritePolicy policy, UsbStateReader usb_state_reader,
                               DiagnosticLog& log)
    : FramedFdEndpoint(std::move(opener), policy, kReopenIntervalNs, kStallTimeoutNs, log),
      usb_state_reader_(std::move(usb_state_reader)) {}

SerialEndpoint::SerialEndpoint(std::string path, WritePolicy policy,
                               UsbStateReader usb_state_reader, DiagnosticLog& log)
    : SerialEndpoint(MakeFactory(std::move(path)), policy, std::move(usb_state_reader), log) {}

SerialEndpoint::~SerialEndpoint() { Stop(); }

FramedFdEndpoint::Opener SerialEndpoint::MakeFactory(std::string path) {
  return [path = std::move(path)] { return OpenSerialFd(path.c_str()); };
}

std::string SerialEndpoint::ReadUsbState() { return ReadUsbStateAt(""); }

std::string SerialEndpoint::ReadUsbStateAt(const std::string& root) {
  std::string state = ReadStateFile((root + "/sys/class/android_usb/android0/state").c_str());
  if (!state.empty()) return state;

  const std::string udc = root + "/sys/class/udc";
  const DirHandle dir(opendir(udc.c_str()), closedir);
  if (!dir) return "";
  while (const dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    char path[300];  // a longer path is cut here and then fails to open
    std::snprintf(path, sizeof path, "%s/%s/state", udc.c_str(), entry->d_name);
    state = ReadStateFile(path);
    if (!state.empty()) break;
  }
  return state;
}

std::string SerialEndpoint::UsbState() const {
  MutexLock lock(published_mutex_);
  return published_usb_state_;
}

void SerialEndpoint::Tick(long long now_ns) {
  // The watchdog steps with the probe. Its stuck-output threshold counts
  // steps, and stepping on every pass would let a busy sender's wake-ups turn
  // three quick passes into "stuck" while the device is merely slow to drain.
  if (now_ns - last_usb_probe_ns_ < kUsbProbeIntervalNs) return;
  last_usb_probe_ns_ = now_ns;
  std::string state = usb_state_reader_ ? usb_state_reader_() : std::string();
  if (state != usb_state_) {
    usb_state_ = std::move(state);
    MutexLock lock(published_mutex_);
    published_usb_state_ = usb_state_;
  }
  (void)watchdog_.tick(usb_state_, UnsentBytes(), LinkOpen(), now_ns / 1000000, [this] {
    MarkLinkDead();
    return Reopen();
  });
}

}  // namespace kelpo_schema::transport
