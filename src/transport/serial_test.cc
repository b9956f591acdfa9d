#include "transport/serial.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/collector.h"

namespace kelpo_schema::transport {
namespace {

namespace fs = std::filesystem;
using Watchdog = SerialWatchdog;

struct Step {
  std::string usb_state;
  size_t pending;
  bool link_up;
  long long now_ms;
  int want;
};

struct Scenario {
  std::string name;
  int reopen_failures;
  std::vector<Step> steps;
};

constexpr int kNone = Watchdog::kNoAction;
constexpr int kReconf = Watchdog::kReconfigured;
constexpr int kStuck = Watchdog::kStuckOutput;
constexpr int kClosed = Watchdog::kLinkClosed;

TEST(SerialWatchdog, DecidesFromStateOutputAndLink) {
  const Scenario scenarios[] = {
      {"a first reading is not a reconfiguration", 0, {{"CONFIGURED", 0, true, 0, kNone}}},
      {"known state then configured", 0,
       {{"SUSPENDED", 0, true, 0, kNone}, {"CONFIGURED", 0, true, 200, kReconf}}},
      {"empty readings are not stored", 0,
       {{"SUSPENDED", 0, true, 0, kNone}, {"", 0, true, 200, kNone}, {"CONFIGURED", 0, true, 400, kReconf}}},
      {"stuck after a drain, while configured", 0,
       {{"CONFIGURED", 100, true, 0, kNone},
        {"CONFIGURED", 50, true, 200, kNone},
        {"CONFIGURED", 50, true, 400, kNone},
        {"CONFIGURED", 50, true, 600, kNone},
        {"CONFIGURED", 60, true, 800, kStuck}}},
      {"never stuck without a USB state", 0,
       {{"", 100, true, 0, kNone},
        {"", 50, true, 200, kNone},
        {"", 50, true, 400, kNone},
        {"", 50, true, 600, kNone},
        {"", 60, true, 800, kNone},
        {"", 60, true, 1000, kNone}}},
      {"output that never drained is not stuck", 0,
       {{"CONFIGURED", 100, true, 0, kNone},
        {"CONFIGURED", 100, true, 200, kNone},
        {"CONFIGURED", 150, true, 400, kNone},
        {"CONFIGURED", 150, true, 600, kNone},
        {"CONFIGURED", 900, true, 99999, kNone}}},
      {"closed link: at once, then every 10 s", 0,
       {{"", 0, false, 0, kClosed}, {"", 0, false, 9999, kNone}, {"", 0, false, 10000, kClosed}}},
      {"back-off at 3 failures", 3,
       {{"", 0, false, 0, kClosed}, {"", 0, false, 19999, kNone}, {"", 0, false, 20000, kClosed}}},
      {"back-off capped at 7 failures", 7,
       {{"", 0, false, 0, kClosed}, {"", 0, false, 299999, kNone}, {"", 0, false, 300000, kClosed}}},
      {"reconfiguration keeps 10 s whatever the failures", 7,
       {{"SUSPENDED", 0, false, 0, kClosed}, {"CONFIGURED", 0, false, 10000, kReconf}}},
      {"a link that dies waits 500 ms after the last action, once", 0,
       {{"", 0, false, 0, kClosed},
        {"", 0, true, 200, kNone},
        {"", 0, false, 400, kNone},
        {"", 0, false, 500, kClosed},
        {"", 0, false, 2000, kNone},
        {"", 0, true, 2200, kNone},
        {"", 0, false, 2400, kClosed},
        {"", 0, false, 12399, kNone},
        {"", 0, false, 12400, kClosed}}},
      {"reconfiguration inside the spacing is forgotten", 0,
       {{"", 0, false, 0, kClosed},
        {"SUSPENDED", 0, true, 100, kNone},
        {"CONFIGURED", 0, true, 200, kNone},
        {"CONFIGURED", 0, true, 10000, kNone}}},
  };
  for (const Scenario& s : scenarios) {
    Watchdog watchdog;
    watchdog.reopen_failures = s.reopen_failures;
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const Step& step = s.steps[i];
      EXPECT_EQ(watchdog.tick(step.usb_state, step.pending, step.link_up, step.now_ms), step.want)
          << s.name << ", step " << i;
    }
  }
}

TEST(SerialWatchdog, AnActionResetsTheStuckCounters) {
  Watchdog watchdog;
  watchdog.tick("CONFIGURED", 100, true, 0);
  watchdog.tick("CONFIGURED", 50, true, 200);
  watchdog.tick("CONFIGURED", 50, true, 400);
  watchdog.tick("CONFIGURED", 50, true, 600);
  ASSERT_EQ(watchdog.tick("CONFIGURED", 50, true, 12345), kStuck);
  EXPECT_EQ(watchdog.stuck_ticks, 0);
  EXPECT_EQ(watchdog.last_pending, 0u);
  EXPECT_FALSE(watchdog.saw_drain);
  EXPECT_EQ(watchdog.last_action_ms, 12345);
  // Without a new drain, the same output never fires again.
  for (long long t = 30000; t < 90000; t += 200) {
    ASSERT_EQ(watchdog.tick("CONFIGURED", 50, true, t), kNone);
  }
}

TEST(SerialWatchdog, RecordsTheOutcomeOfItsAction) {
  struct Case {
    std::string name;
    int failures_before;
    bool link_up;       // at the step
    bool act_opens;     // what the action leaves
    int act_calls;      // 0: the step decides no action
    int failures_after;
    bool link_was_up;
  };
  const Case cases[] = {
      {"a failed reopen counts", 2, false, false, 1, 3, false},
      {"a reopen that works clears the count", 5, false, true, 1, 0, true},
      {"no action runs nothing", 4, true, false, 0, 4, true},
  };
  for (const Case& c : cases) {
    Watchdog watchdog;
    watchdog.reopen_failures = c.failures_before;
    int calls = 0;
    const int verdict = watchdog.tick("", 0, c.link_up, 0, [&] { return ++calls, c.act_opens; });
    EXPECT_EQ(verdict, c.act_calls ? kClosed : kNone) << c.name;
    EXPECT_EQ(calls, c.act_calls) << c.name;
    EXPECT_EQ(watchdog.reopen_failures, c.failures_after) << c.name;
    EXPECT_EQ(watchdog.link_was_up, c.link_was_up) << c.name;
  }
}

class UsbStateTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelpo_usbXXXXXX";
    root_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root_ + rel).parent_path());
    std::ofstream(root_ + rel) << text;
  }
  std::string root_;
};

TEST_F(UsbStateTree, ReadsAndNormalisesStateFiles) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"configured\n", "CONFIGURED"},
      {" configured\n", " CONFIGURED"},  // a leading space stays: not configured
      {"not attached \n\n", "NOT ATTACHED"},
      {"Default\t\n", "DEFAULT\t"},
      {" \n", ""},
  };
  for (const Case& c : cases) {
    Write("/sys/class/android_usb/android0/state", c.text);
    EXPECT_EQ(SerialEndpoint::ReadUsbStateAt(root_), c.want) << c.text;
  }
}

TEST_F(UsbStateTree, FallsBackToDeviceControllers) {
  EXPECT_EQ(SerialEndpoint::ReadUsbStateAt(root_), "");  // no sysfs at all
  fs::create_directories(root_ + "/sys/class/udc");
  EXPECT_EQ(SerialEndpoint::ReadUsbStateAt(root_), "");
  Write("/sys/class/udc/.hidden/state", "suspended\n");  // dot entries are skipped
  Write("/sys/class/udc/dummy_udc.0/state", "configured\n");
  EXPECT_EQ(SerialEndpoint::ReadUsbStateAt(root_), "CONFIGURED");
  Write("/sys/class/android_usb/android0/state", "\n");  // empty: not used
  EXPECT_EQ(SerialEndpoint::ReadUsbStateAt(root_), "CONFIGURED");
}

TEST_F(UsbStateTree, FirstControllerWithAStateWins) {
  Write("/sys/class/udc/a.0/state", "\n");
  Write("/sys/class/udc/b.0/state", "suspended\n");
  fs::create_directories(root_ + "/sys/class/udc/c.0");  // no state file
  EXPECT_EQ(SerialEndpoint::ReadUsbStateAt(root_), "SUSPENDED");
}

TEST(SerialEndpoint, MissingDeviceOpensLaterOnTheWatchdogsSpacing) {
  std::atomic<int> calls{0};
  SerialEndpoint endpoint([&] { return ++calls, -1; }, WritePolicy(), nullptr);
  EXPECT_EQ(calls.load(), 1);
  endpoint.Tick(1000000000LL);  // the first Tick acts at once
  EXPECT_EQ(calls.load(), 2);
  endpoint.Tick(1100000000LL);  // inside the probe interval: no step at all
  EXPECT_EQ(calls.load(), 2);
  endpoint.Tick(5000000000LL);
  EXPECT_EQ(calls.load(), 2);
  endpoint.Tick(11000000000LL);  // 10 s after the last action
  EXPECT_EQ(calls.load(), 3);

  SerialEndpoint by_path(std::string("/nonexistent/ttyGS9"), WritePolicy(), nullptr);
  by_path.Start(nullptr, nullptr);
  by_path.Stop();
}

TEST(SerialEndpoint, ALinkThatDiesSoonAfterAReopenIsReopenedAgainSoon) {
  class Exposed : public SerialEndpoint {
   public:
    using SerialEndpoint::MarkLinkDead;
    using SerialEndpoint::SerialEndpoint;
  };
  std::atomic<int> opens{0};
  Exposed endpoint(
      [&] {
        ++opens;
        return MakeFdPair().first;  // the far end is closed at once: we only need a descriptor
      },
      WritePolicy(), nullptr);
  constexpr long long kMs = 1000000;
  endpoint.Tick(1000 * kMs);  // up since construction: nothing to do
  EXPECT_EQ(opens.load(), 1);
  endpoint.MarkLinkDead();
  endpoint.Tick(1200 * kMs);  // died: reopened at once
  EXPECT_EQ(opens.load(), 2);
  endpoint.MarkLinkDead();    // and died again before the next step
  endpoint.Tick(1400 * kMs);  // 200 ms after the last action: wait
  EXPECT_EQ(opens.load(), 2);
  endpoint.Tick(1700 * kMs);  // 500 ms: reopened, not 10 s later
  EXPECT_EQ(opens.load(), 3);
}

TEST(SerialEndpoint, ReconfigurationReopensTheDevice) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string path = ttyname(slave);
  std::atomic<int> opens{0};
  std::string state = "SUSPENDED";
  SerialEndpoint endpoint(
      [&] {
        ++opens;
        return OpenSerialFd(path.c_str());
      },
      WritePolicy(), [&] { return state; });
  ASSERT_EQ(opens.load(), 1);
  endpoint.Tick(1000000000LL);
  EXPECT_EQ(opens.load(), 1);
  state = "CONFIGURED";
  endpoint.Tick(2000000000LL);
  EXPECT_EQ(opens.load(), 2);
  endpoint.Stop();
  CloseFd(master);
  CloseFd(slave);
}

}  // namespace
}  // namespace kelpo_schema::transport
