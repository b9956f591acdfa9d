// SerialEndpoint: the framed endpoint on a USB CDC-ACM serial device, with a
// watchdog that reopens the device when the USB gadget is reconfigured, when
// output stops draining while configured, or while the link is closed.
//
// The watchdog runs on the I/O thread only (from Tick), so it has no lock.
#ifndef KELPO_TRANSPORT_SERIAL_H_
#define KELPO_TRANSPORT_SERIAL_H_

#include <cstdint>
#include <functional>
#include <string>

#include "transport/framed_fd.h"
#include "transport/thread_annotations.h"

namespace kelpo_schema::transport {

// Decides, once per USB probe (every 200 ms at most), whether to tear the link
// down and open the device again. Its "stuck output" (queued bytes that stop
// shrinking while configured) is not the endpoint's link stall: the endpoint
// sheds load when nobody reads; the watchdog reopens when the device itself
// seems wedged. Actions are at least 10 s apart, except the
// first reopen after a link that was up has died, which waits only 500 ms;
// failed reopens of a closed link back off to 20, 40, 80, 160 and finally 300 s.
struct SerialWatchdog {
  static constexpr int kNoAction = 0;
  static constexpr int kReconfigured = 1;  // "CONFIGURED" after another known state
  static constexpr int kStuckOutput = 2;   // output stopped draining while configured
  static constexpr int kLinkClosed = 3;    // try to open the device again

  std::string last_usb_state;  // last non-empty state seen
  uint64_t last_pending = 0;   // unsent bytes at the previous tick
  bool saw_drain = false;      // unsent output shrank since the last action
  int32_t stuck_ticks = 0;     // ticks without draining while output waits
  // Far in the past, so the first action may happen at once, yet far enough
  // from the minimum that now - last_action_ms cannot overflow.
  int64_t last_action_ms = INT64_MIN / 2;
  int32_t reopen_failures = 0;  // consecutive actions that left no link open
  // The link was seen open at a tick and has died since the last action: it
  // may be reopened after kLinkLostSpacingMs instead of the full spacing, so
  // that a replugged cable does not wait out an earlier action's 10 s.
  bool link_was_up = false;
  bool lost_since_action = false;

  // Tears the link down and opens it again; returns whether a link is open.
  using Action = std::function<bool()>;

  // One step: the verdict. When it is an action and `act` is given, runs it
  // and records its outcome (the failure count and whether the link is up).
  int tick(const std::string& usb_state, size_t pending, bool link_up, long long now_ms,
           const Action& act = nullptr);
};

class SerialEndpoint : public FramedFdEndpoint {
 public:
  // Returns the gadget's USB state in upper case, or "" when unknown.
  using UsbStateReader = std::function<std::string()>;

  // Opens the device once here, silently: a failure leaves the endpoint
  // without a link until the watchdog opens it after Start. Diagnostic lines
  // go to `log`, which must outlive the endpoint.
  SerialEndpoint(Opener opener, WritePolicy policy, UsbStateReader usb_state_reader,
                 DiagnosticLog& log = ProcessDiagnosticLog());
  SerialEndpoint(std::string path, WritePolicy policy, UsbStateReader usb_state_reader,
                 DiagnosticLog& log = ProcessDiagnosticLog());
  // Stops the I/O thread before the watchdog's members go away.
  ~SerialEndpoint() override;

  // An opener that opens `path` raw, non-blocking and close-on-exec.
  static Opener MakeFactory(std::string path);

  // The USB device-controller state from Linux sysfs, "" when none.
  static std::string ReadUsbState();
  // The same, with the sysfs paths below `root` (for tests).
  static std::string ReadUsbStateAt(const std::string& root);

  void Tick(long long now_ns) override;

  // The USB state at the last probe, "" when none was read; any thread.
  std::string UsbState() const;

 private:
  SerialWatchdog watchdog_;
  const UsbStateReader usb_state_reader_;
  int64_t last_usb_probe_ns_ = -200000000;  // the first Tick probes at once
  std::string usb_state_;                   // I/O thread
  // A copy of usb_state_ for other threads, written only when it changes.
  mutable Mutex published_mutex_;
  std::string published_usb_state_ KELPO_GUARDED_BY(published_mutex_);
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_SERIAL_H_
