// SerialEndpoint: the framed endpoint on a USB CDC-ACM serial device, with a
// watchdog that reopens the device when the USB gadget is reconfigured, when
// output stops draining while configured, or while the link is closed. Built
// from a path, it also watches that path and opens the device the moment the
// path appears or comes to name another device (a replug), without waiting
// for the watchdog's timer. A device that another program holds is tried
// again every 300 ms: the holder's close raises no event.
//
// The watchdog and the path watch run on the I/O thread only (from Tick), so
// they have no lock.
#ifndef KELPO_TRANSPORT_SERIAL_H_
#define KELPO_TRANSPORT_SERIAL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transport/framed_fd.h"
#include "transport/path_watch.h"
#include "transport/thread_annotations.h"

namespace kelpo_schema::transport {

// Decides, once per USB probe (every 200 ms at most), whether to tear the link
// down and open the device again. Its "stuck output" (output waiting and no
// byte written for 3 s while configured, after bytes did flow on this link)
// is not the endpoint's link stall, though it never comes sooner: the
// endpoint sheds load when nobody reads; the watchdog reopens when the device
// itself seems wedged. A reconfiguration reopens only a link that was open
// while the gadget was configured before: a descriptor opened while it was
// not is started by the gadget driver when the host configures it. Actions
// are at least 10 s apart, except the first reopen after a link that was up
// has died, which waits only 500 ms; failed reopens of a closed link back off
// to 20, 40, 80, 160 and finally 300 s.
struct SerialWatchdog {
  static constexpr int kNoAction = 0;
  static constexpr int kReconfigured = 1;  // "CONFIGURED" after another known state
  static constexpr int kStuckOutput = 2;   // output stopped draining while configured
  static constexpr int kLinkClosed = 3;    // try to open the device again
  static constexpr int64_t kStuckOutputMs = 3000;

  std::string last_usb_state;  // last non-empty state seen
  int64_t last_write_mark = 0;  // `write_mark` at the previous tick
  bool saw_drain = false;       // bytes were written since the last action
  // The last tick that found bytes written, or no output waiting, or no link:
  // output has waited unwritten since then.
  int64_t quiet_since_ms = 0;
  // The open link has been up at a tick that read "CONFIGURED".
  bool link_saw_configured = false;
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

  // One step: the verdict. `pending` is the output waiting; `write_mark`
  // changes whenever bytes are written (the endpoint passes the time of its
  // last write): a queue its sender keeps full drains without ever
  // shrinking. When the verdict is an action and `act` is given, runs it and
  // records its outcome (the failure count and whether the link is up).
  int tick(const std::string& usb_state, size_t pending, int64_t write_mark, bool link_up,
           long long now_ms, const Action& act = nullptr);

  // The link was opened outside an action (its path appeared): the failures
  // are over, and a death from here on is a lost link. The spacing of the
  // next action is not touched.
  void NoteLinkOpened();
};

// When an open caused by a path event fails, tries again soon: a device node
// that has just appeared may refuse its first opens (its driver still
// finishing its probe, udev still setting its mode), and nothing else may
// happen to the path to raise another event. Tries 50 ms after the failure,
// then at doubling steps, for at most 2 s; after that only the watchdog's
// spacing applies.
struct SettleRetry {
  static constexpr int64_t kFirstStepNs = 50 * 1000000LL;
  static constexpr int64_t kWindowNs = 2000 * 1000000LL;

  int64_t next_ns = 0;
  int64_t step_ns = 0;  // 0: no try pending
  int64_t until_ns = 0;

  // An event's open failed at `now_ns`: (re)starts the window.
  void Begin(int64_t now_ns);
  // Whether a try is due at `now_ns`; if so the next one is scheduled, or the
  // window ends.
  bool Due(int64_t now_ns);
  // The device opened: no try is pending.
  void Clear() { step_ns = 0; }
};

// The endpoint's running counts that tell a lost link from one its owner
// closed, read by the opener at each open.
struct LinkHistory {
  uint64_t deaths = 0;    // links that died
  uint64_t bytes_in = 0;  // bytes read from every link so far
};

// Says what became of the opens of a device path, in one line per change: a
// path that stays missing, or a device that stays in use, is reported once,
// not at every retry. An open resets it, so the next failure is reported
// again. An open is told when it ends a loss: after a failure was told, or
// after a link that carried bytes died (both counts of `history` grew since
// the last open). A first open with nothing told before, an open after the
// owner closed the link itself (a stop), and the reopens of a device that
// ends every read at once (/dev/null) say nothing. Pure: it only remembers
// its last line and the last open.
class OpenNotes {
 public:
  // The line to write for `opened` at `path`, or "" when it would repeat the
  // last one (or the open ends no loss).
  std::string Note(const std::string& path, const SerialOpen& opened, LinkHistory history = {});

  // The line for a failed open, whatever came before.
  static std::string LineFor(const std::string& path, const SerialOpen& opened);

 private:
  std::string last_;
  bool opened_ = false;  // an open succeeded before
  LinkHistory at_open_;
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

  // What the opener of a path saw; shared by the opener and its endpoint.
  // The opener runs in the base's constructor, then on the I/O thread only.
  struct OpenerState {
    std::atomic<uint64_t> refused_opens{0};  // any thread
    // The endpoint's counts of link deaths and bytes read, once the endpoint is made.
    const std::atomic<uint64_t>* link_deaths = nullptr;
    const std::atomic<uint64_t>* bytes_in = nullptr;
    OpenFailure last_failure = OpenFailure::kNone;
    OpenNotes notes;
  };

  // An opener that opens `path` with OpenSerialLink. Each change in what
  // becomes of its opens (missing, in use, not a link, an error) is told in
  // one line to `log`, which must outlive the opener; refused opens count in
  // `state`, if given.
  static Opener MakeFactory(std::string path, DiagnosticLog& log = ProcessDiagnosticLog(),
                            std::shared_ptr<OpenerState> state = nullptr);

  // The USB device-controller state the watchdog follows, "" when none (see
  // usb_state.h).
  static std::string ReadUsbState();

  void Tick(long long now_ns) override;

  // The USB state at the last probe, "" when none was read; any thread.
  std::string UsbState() const;
  // Opens refused because another program held the device, since construction.
  uint64_t RefusedOpens() const { return opener_state_->refused_opens.load(std::memory_order_relaxed); }

  // A device another program holds is tried this often: its release raises
  // no event.
  static constexpr int64_t kInUseRetryNs = 300 * 1000000LL;
  // Without events the path is looked at this often (on the loop's pass, so
  // at least every 200 ms while idle).
  static constexpr int64_t kRescanIntervalNs = 100 * 1000000LL;

 protected:
  // A path endpoint whose watch uses `inotify` (for tests: none at all).
  SerialEndpoint(std::string path, Inotify inotify, WritePolicy policy, UsbStateReader usb_state_reader,
                 DiagnosticLog& log);

 private:
  using State = std::shared_ptr<OpenerState>;
  SerialEndpoint(std::string path, State state, Inotify inotify, WritePolicy policy,
                 UsbStateReader usb_state_reader, DiagnosticLog& log);

  // Whether the path's watch saw a change: its events, or a look at the path
  // when it has to poll (said once in the log).
  bool PathChanged(int64_t now_ns);
  // The device path appeared or changed: open it now, whatever the
  // watchdog's spacing.
  void FollowPath(int64_t now_ns);
  // One open without the watchdog; true if a link is open afterwards.
  bool OpenNow();

  SerialWatchdog watchdog_;
  const UsbStateReader usb_state_reader_;
  int64_t last_usb_probe_ns_ = -200000000;  // the first Tick probes at once
  std::string usb_state_;                   // I/O thread
  // A copy of usb_state_ for other threads, written only when it changes.
  mutable Mutex published_mutex_;
  std::string published_usb_state_ KELPO_GUARDED_BY(published_mutex_);
  // Shared with the opener, which first runs in the base's constructor.
  const State opener_state_;
  DiagnosticLog* const log_;
  // Only when built from a path; read by the I/O thread.
  const std::string path_;
  std::optional<PathWatch> path_watch_;
  SettleRetry settle_;
  int64_t next_in_use_try_ns_ = 0;
  int64_t next_rescan_ns_ = 0;
  bool polling_told_ = false;
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_SERIAL_H_
