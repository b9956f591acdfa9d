#include "transport/serial.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "testing/collector.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"
#include "transport/framing.h"

namespace kelpo_schema::transport {
namespace {

namespace fs = std::filesystem;
using Watchdog = SerialWatchdog;

struct Step {
  std::string usb_state;
  size_t pending;
  int64_t write_mark;  // changes whenever bytes were written since the last step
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
      {"a first reading is not a reconfiguration", 0, {{"CONFIGURED", 0, 0, true, 0, kNone}}},
      {"configured, another known state, configured again", 0,
       {{"CONFIGURED", 0, 0, true, 0, kNone},
        {"SUSPENDED", 0, 0, true, 200, kNone},
        {"CONFIGURED", 0, 0, true, 400, kReconf}}},
      {"empty readings are not stored", 0,
       {{"CONFIGURED", 0, 0, true, 0, kNone},
        {"SUSPENDED", 0, 0, true, 200, kNone},
        {"", 0, 0, true, 400, kNone},
        {"CONFIGURED", 0, 0, true, 600, kReconf}}},
      // Opened before the host configured the gadget: the gadget driver
      // starts it then, and a reopen would only drop the host's first bytes.
      {"a link opened before the first configuration is kept", 0,
       {{"NOT ATTACHED", 0, 0, true, 0, kNone},
        {"DEFAULT", 0, 0, true, 200, kNone},
        {"CONFIGURED", 0, 0, true, 400, kNone},
        {"CONFIGURED", 0, 0, true, 20000, kNone}}},
      {"a link reopened while unplugged is kept at the replug", 0,
       {{"CONFIGURED", 0, 0, true, 0, kNone},
        {"NOT ATTACHED", 0, 0, false, 200, kClosed},
        {"NOT ATTACHED", 0, 0, true, 400, kNone},
        {"DEFAULT", 0, 0, true, 20000, kNone},
        {"CONFIGURED", 0, 0, true, 20200, kNone}}},
      {"a closed link is opened at the configuration", 0,
       {{"NOT ATTACHED", 0, 0, false, 0, kClosed},
        {"DEFAULT", 0, 0, false, 5000, kNone},
        {"CONFIGURED", 0, 0, false, 10000, kReconf}}},
      {"stuck: nothing written for 3 s after a drain, while configured", 0,
       {{"CONFIGURED", 100, 0, true, 0, kNone},
        {"CONFIGURED", 50, 1, true, 200, kNone},
        {"CONFIGURED", 50, 1, true, 400, kNone},
        {"CONFIGURED", 60, 1, true, 3199, kNone},
        {"CONFIGURED", 60, 1, true, 3200, kStuck}}},
      {"a peer that pauses for less than 3 s is not stuck", 0,
       {{"CONFIGURED", 100, 1, true, 0, kNone},
        {"CONFIGURED", 100, 1, true, 2900, kNone},
        {"CONFIGURED", 100, 2, true, 3100, kNone},
        {"CONFIGURED", 100, 2, true, 6000, kNone},
        {"CONFIGURED", 100, 3, true, 6200, kNone}}},
      // The sender tops the queue up as fast as it drains: its level never
      // falls, yet bytes flow at every step.
      {"a queue kept full while it drains is not stuck", 0,
       {{"CONFIGURED", 100, 1, true, 0, kNone},
        {"CONFIGURED", 90, 2, true, 200, kNone},
        {"CONFIGURED", 100, 3, true, 400, kNone},
        {"CONFIGURED", 100, 4, true, 600, kNone},
        {"CONFIGURED", 120, 5, true, 800, kNone},
        {"CONFIGURED", 120, 6, true, 5000, kNone},
        {"CONFIGURED", 130, 7, true, 9000, kNone}}},
      {"output that waited only while idle is not stuck", 0,
       {{"CONFIGURED", 0, 1, true, 0, kNone},
        {"CONFIGURED", 0, 1, true, 5000, kNone},
        {"CONFIGURED", 80, 1, true, 5200, kNone},
        {"CONFIGURED", 80, 1, true, 7999, kNone},
        {"CONFIGURED", 80, 1, true, 8000, kStuck}}},  // 3 s after the last step without output
      {"never stuck without a USB state", 0,
       {{"", 100, 0, true, 0, kNone},
        {"", 50, 1, true, 200, kNone},
        {"", 50, 1, true, 3400, kNone},
        {"", 60, 1, true, 9000, kNone}}},
      {"output that never drained is not stuck", 0,
       {{"CONFIGURED", 100, 0, true, 0, kNone},
        {"CONFIGURED", 100, 0, true, 200, kNone},
        {"CONFIGURED", 150, 0, true, 400, kNone},
        {"CONFIGURED", 900, 0, true, 99999, kNone}}},
      {"closed link: at once, then every 10 s", 0,
       {{"", 0, 0, false, 0, kClosed}, {"", 0, 0, false, 9999, kNone}, {"", 0, 0, false, 10000, kClosed}}},
      {"back-off at 3 failures", 3,
       {{"", 0, 0, false, 0, kClosed}, {"", 0, 0, false, 19999, kNone}, {"", 0, 0, false, 20000, kClosed}}},
      {"back-off capped at 7 failures", 7,
       {{"", 0, 0, false, 0, kClosed}, {"", 0, 0, false, 299999, kNone}, {"", 0, 0, false, 300000, kClosed}}},
      {"reconfiguration keeps 10 s whatever the failures", 7,
       {{"SUSPENDED", 0, 0, false, 0, kClosed}, {"CONFIGURED", 0, 0, false, 10000, kReconf}}},
      {"a link that dies waits 500 ms after the last action, once", 0,
       {{"", 0, 0, false, 0, kClosed},
        {"", 0, 0, true, 200, kNone},
        {"", 0, 0, false, 400, kNone},
        {"", 0, 0, false, 500, kClosed},
        {"", 0, 0, false, 2000, kNone},
        {"", 0, 0, true, 2200, kNone},
        {"", 0, 0, false, 2400, kClosed},
        {"", 0, 0, false, 12399, kNone},
        {"", 0, 0, false, 12400, kClosed}}},
      {"reconfiguration inside the spacing is forgotten", 0,
       {{"CONFIGURED", 0, 0, false, 0, kClosed},
        {"CONFIGURED", 0, 0, true, 100, kNone},
        {"SUSPENDED", 0, 0, true, 150, kNone},
        {"CONFIGURED", 0, 0, true, 200, kNone},
        {"CONFIGURED", 0, 0, true, 10000, kNone}}},
  };
  for (const Scenario& s : scenarios) {
    Watchdog watchdog;
    watchdog.reopen_failures = s.reopen_failures;
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const Step& step = s.steps[i];
      EXPECT_EQ(watchdog.tick(step.usb_state, step.pending, step.write_mark, step.link_up, step.now_ms),
                step.want)
          << s.name << ", step " << i;
    }
  }
}

TEST(SerialWatchdog, AnActionResetsTheStuckCounters) {
  Watchdog watchdog;
  watchdog.tick("CONFIGURED", 100, 0, true, 0);
  watchdog.tick("CONFIGURED", 50, 1, true, 200);
  watchdog.tick("CONFIGURED", 50, 1, true, 400);
  ASSERT_EQ(watchdog.tick("CONFIGURED", 50, 1, true, 12345), kStuck);
  EXPECT_EQ(watchdog.quiet_since_ms, 12345);
  EXPECT_FALSE(watchdog.saw_drain);
  EXPECT_FALSE(watchdog.link_saw_configured);
  EXPECT_EQ(watchdog.last_action_ms, 12345);
  // Without a new drain, the same output never fires again.
  for (long long t = 30000; t < 90000; t += 200) {
    ASSERT_EQ(watchdog.tick("CONFIGURED", 50, 1, true, t), kNone);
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
    const int verdict = watchdog.tick("", 0, 0, c.link_up, 0, [&] { return ++calls, c.act_opens; });
    EXPECT_EQ(verdict, c.act_calls ? kClosed : kNone) << c.name;
    EXPECT_EQ(calls, c.act_calls) << c.name;
    EXPECT_EQ(watchdog.reopen_failures, c.failures_after) << c.name;
    EXPECT_EQ(watchdog.link_was_up, c.link_was_up) << c.name;
  }
}

TEST(SerialWatchdog, ALinkOpenedOnAPathEventEndsTheBackOff) {
  for (const bool opened_on_event : {false, true}) {
    Watchdog watchdog;
    watchdog.reopen_failures = 5;  // backed off to 80 s
    watchdog.last_action_ms = 0;
    if (opened_on_event) watchdog.NoteLinkOpened();
    // The link dies before the next step: a replug soon after is a lost
    // link again, not one more failure to wait out.
    EXPECT_EQ(watchdog.tick("", 0, 0, false, 600), opened_on_event ? kClosed : kNone) << opened_on_event;
    EXPECT_EQ(watchdog.reopen_failures, opened_on_event ? 0 : 5);
  }
}

TEST(SettleRetry, TriesSoonAfterAFailedEventThenLeavesItToTheWatchdog) {
  constexpr int64_t kMs = 1000000;
  SettleRetry retry;
  EXPECT_FALSE(retry.Due(0));  // nothing pending
  retry.Begin(1000 * kMs);
  struct Step {
    int64_t at_ms;
    bool due;
  } steps[] = {
      {1049, false}, {1050, true},   // 50 ms after the failure
      {1149, false}, {1150, true},   // then 100 ms
      {1300, false}, {1350, true},   // 200 ms
      {1750, true},                  // 400 ms
      {2549, false}, {2550, true},   // 800 ms: the last inside the 2 s window
      {4150, false}, {60000, false},
  };
  for (const Step& step : steps) EXPECT_EQ(retry.Due(step.at_ms * kMs), step.due) << step.at_ms;

  retry.Begin(70000 * kMs);  // a new event's failure opens a new window
  EXPECT_TRUE(retry.Due(70050 * kMs));
  retry.Clear();  // opened
  EXPECT_FALSE(retry.Due(70200 * kMs));
}

SerialOpen Outcome(OpenFailure failure, int error = 0, const char* kind = "") {
  SerialOpen opened;
  opened.failure = failure;
  opened.error = error;
  opened.kind = kind;
  if (failure == OpenFailure::kNone) opened.fd = 99;
  return opened;
}

TEST(OpenNotes, SaysWhatBecameOfTheOpensOnceForEachChange) {
  const std::string path = "/dev/ttyACM0";
  const std::string in_use = "kelpo-schema: /dev/ttyACM0 is in use by another program (locked or exclusive); retrying";
  const std::string back = "kelpo-schema: /dev/ttyACM0 opened again, the link is up again";
  struct Step {
    Step(SerialOpen o, std::string l, LinkHistory h = {}) : opened(o), line(std::move(l)), history(h) {}
    SerialOpen opened;
    std::string line;
    LinkHistory history;
  };
  const Step steps[] = {
      {Outcome(OpenFailure::kMissing, ENOENT), "kelpo-schema: waiting for /dev/ttyACM0 to appear"},
      {Outcome(OpenFailure::kMissing, ENOENT), ""},
      {Outcome(OpenFailure::kMissing, ENOTDIR), ""},  // missing all the same
      {Outcome(OpenFailure::kNotALink, 0, "a directory"), "kelpo-schema: /dev/ttyACM0 is a directory, not a serial link"},
      {Outcome(OpenFailure::kNotALink, 0, "a directory"), ""},
      {Outcome(OpenFailure::kNotALink, 0, "a block device"),
       "kelpo-schema: /dev/ttyACM0 is a block device, not a serial link"},
      {Outcome(OpenFailure::kError, EACCES), "kelpo-schema: cannot open /dev/ttyACM0: Permission denied"},
      {Outcome(OpenFailure::kInUse, EBUSY), in_use},
      {Outcome(OpenFailure::kInUse, EBUSY), ""},
      // The first open, after failures were told.
      {Outcome(OpenFailure::kNone), "kelpo-schema: /dev/ttyACM0 opened, the link is up"},
      // Opened in between: the same failure again is news, and so is the open.
      {Outcome(OpenFailure::kInUse, EBUSY), in_use},
      {Outcome(OpenFailure::kNone), back},
      {Outcome(OpenFailure::kMissing, ENOENT), "kelpo-schema: waiting for /dev/ttyACM0 to appear"},
      {Outcome(OpenFailure::kNone), back},
      // A link that carried bytes died and opened again at once, nothing told between.
      {Outcome(OpenFailure::kNone), back, {1, 100}},
      // Closed by its owner (a stop) and opened again: no loss.
      {Outcome(OpenFailure::kNone), "", {1, 200}},
      {Outcome(OpenFailure::kNone), back, {3, 300}},
      // Died without a byte read (a device that ends every read at once): not told at every reopen.
      {Outcome(OpenFailure::kNone), "", {4, 300}},
      {Outcome(OpenFailure::kNone), "", {5, 300}},
  };
  OpenNotes notes;
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(notes.Note(path, steps[i].opened, steps[i].history), steps[i].line) << i;
  }
  // A first open with nothing told before it says nothing.
  EXPECT_EQ(OpenNotes().Note(path, Outcome(OpenFailure::kNone)), "");

  EXPECT_EQ(OpenNotes::LineFor("", Outcome(OpenFailure::kNotALink)),
            "kelpo-schema: an empty path is not a serial link");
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

TEST(SerialEndpoint, ASecondEndpointOnOneDeviceIsRefusedAndSaysWhy) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string path = ttyname(slave);
  SerialEndpoint first(path, WritePolicy(), nullptr);
  EXPECT_EQ(first.RefusedOpens(), 0u);

  kelpo_schema::testing::RecordingLog log;
  {
    SerialEndpoint second(path, WritePolicy(), nullptr, log.log());
    EXPECT_EQ(second.RefusedOpens(), 1u);
  }
  EXPECT_EQ(log.Text(),
            "kelpo-schema: " + path + " is in use by another program (locked or exclusive); retrying\n");

  first.Stop();  // closing gives the device up
  SerialEndpoint third(path, WritePolicy(), nullptr);
  EXPECT_EQ(third.RefusedOpens(), 0u);
  CloseFd(master);
  CloseFd(slave);
}

TEST(SerialEndpoint, OpensTheDeviceTheMomentItsPathAppears) {
  const kelpo_schema::testing::TempDir dir;
  const std::string root = dir.path();
  const std::string link = root + "/by-id/usb-kelpo";  // its directory is missing too
  SerialEndpoint endpoint(link, WritePolicy(), nullptr);
  kelpo_schema::testing::Collector got;
  endpoint.Start(got.Handler(), nullptr);
  // The watchdog's first attempt fails now; its next would be 10 s later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  SetRawMode(slave);
  Message hello;
  hello.stream_id = 7;
  const std::vector<uint8_t> frame = EncodeFramed(hello);
  ASSERT_EQ(WriteSome(master, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  const auto appeared = std::chrono::steady_clock::now();
  fs::create_directories(root + "/by-id");
  fs::create_symlink(ttyname(slave), link);
  const std::vector<Message> messages = got.WaitFor(1);
  const auto took = std::chrono::steady_clock::now() - appeared;
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].stream_id, 7u);
  EXPECT_LT(took, std::chrono::seconds(5)) << "opened by the watchdog's timer, not by the path";
  endpoint.Stop();
  CloseFd(master);
  CloseFd(slave);
}

TEST(SerialEndpoint, ANewDeviceThatRefusesItsFirstOpenIsTriedAgainSoon) {
  const kelpo_schema::testing::TempDir dir;
  const std::string link = dir.path() + "/usb-kelpo";
  kelpo_schema::testing::RecordingLog log;
  SerialEndpoint endpoint(link, WritePolicy(), nullptr, log.log());
  kelpo_schema::testing::Collector got;
  endpoint.Start(got.Handler(), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the watchdog's first try fails

  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  SetRawMode(slave);
  const std::vector<uint8_t> frame = EncodeFramed(Message());
  ASSERT_EQ(WriteSome(master, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  // Busy when it appears, as a node whose driver has not finished; its
  // release raises no event of its own.
  const int holder = open(ttyname(slave), O_RDWR | O_NOCTTY);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  fs::create_symlink(ttyname(slave), link);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  close(holder);
  const auto released = std::chrono::steady_clock::now();
  EXPECT_EQ(got.WaitFor(1).size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(5))
      << "opened by the watchdog's timer, not soon after the event";
  EXPECT_NE(log.Text().find("is in use by another program"), std::string::npos);
  endpoint.Stop();
  CloseFd(master);
  CloseFd(slave);
}

TEST(SerialEndpoint, ReconfigurationReopensOnlyALinkThatWasConfiguredBefore) {
  struct Case {
    std::string name;
    std::vector<std::string> states;  // one per watchdog step, the device open throughout
    int opens;
  } cases[] = {
      {"configured, suspended, configured: reopened", {"CONFIGURED", "SUSPENDED", "CONFIGURED"}, 2},
      {"opened before the first configuration: kept", {"NOT ATTACHED", "DEFAULT", "CONFIGURED"}, 1},
  };
  for (const Case& c : cases) {
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string path = ttyname(slave);
    std::atomic<int> opens{0};
    std::string state;
    SerialEndpoint endpoint(
        [&] {
          ++opens;
          return OpenSerialFd(path.c_str());
        },
        WritePolicy(), [&] { return state; });
    ASSERT_EQ(opens.load(), 1);
    long long now_ns = 1000000000LL;
    for (const std::string& s : c.states) {
      state = s;
      endpoint.Tick(now_ns);
      now_ns += 1000000000LL;
    }
    EXPECT_EQ(opens.load(), c.opens) << c.name;
    EXPECT_TRUE(endpoint.Connected()) << c.name;
    endpoint.Stop();
    CloseFd(master);
    CloseFd(slave);
  }
}

// Missing, then a directory, then missing again: three lines over many tries,
// whether the watchdog's or the constructor's.
TEST(SerialEndpoint, SaysOnceThatItWaitsForItsPathAndAgainWhenThatChanges) {
  const kelpo_schema::testing::TempDir dir;
  const std::string path = dir.path() + "/ttyACM0";
  kelpo_schema::testing::RecordingLog log;
  SerialEndpoint endpoint(path, WritePolicy(), nullptr, log.log());
  constexpr long long kS = 1000000000LL;
  long long now = kS;
  // The watchdog's tries, past its longest back-off each time.
  auto try_again = [&] {
    now += 301 * kS;
    endpoint.Tick(now);
  };
  try_again();
  try_again();
  fs::create_directory(path);
  try_again();
  try_again();
  fs::remove(path);
  try_again();
  try_again();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "kelpo-schema: waiting for " + path + " to appear\n",
                             "kelpo-schema: " + path + " is a directory, not a serial link\n",
                             "kelpo-schema: waiting for " + path + " to appear\n",
                         }));
}

// inotify instances are counted per user (128 by default): without one, the
// path is looked at on the loop's pass instead, and the log says so once.
TEST(SerialEndpoint, WithoutInotifyTheDeviceIsStillOpenedSoonAfterItsPathAppears) {
  const kelpo_schema::testing::TempDir dir;
  const std::string link = dir.path() + "/usb-kelpo";
  kelpo_schema::testing::RecordingLog log;
  Inotify none;
  none.error = EMFILE;
  class WithoutInotify : public SerialEndpoint {
   public:
    WithoutInotify(const std::string& path, Inotify inotify, DiagnosticLog& log)
        : SerialEndpoint(path, std::move(inotify), WritePolicy(), nullptr, log) {}
  } endpoint(link, std::move(none), log.log());
  kelpo_schema::testing::Collector got;
  endpoint.Start(got.Handler(), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the watchdog's first try fails

  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  SetRawMode(slave);
  const std::vector<uint8_t> frame = EncodeFramed(Message());
  ASSERT_EQ(WriteSome(master, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  const auto appeared = std::chrono::steady_clock::now();
  fs::create_symlink(ttyname(slave), link);
  EXPECT_EQ(got.WaitFor(1).size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - appeared, std::chrono::seconds(5))
      << "opened by the watchdog's timer, not by a look at the path";
  endpoint.Stop();
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "kelpo-schema: cannot watch " + link +
                           " for changes (Too many open files); looking at it every 100 ms instead\n"),
            1)
      << log.Text();
  CloseFd(master);
  CloseFd(slave);
}

// A chain of as many links as the kernel follows, whose last link appears
// last: its appearance is seen at once.
TEST(SerialEndpoint, OpensTheDeviceAtTheEndOfAFortyLinkChainWhenItAppears) {
  const kelpo_schema::testing::TempDir dir;
  const std::string root = dir.path();
  constexpr int kLinks = 40;
  for (int i = 0; i + 1 < kLinks; ++i) {
    fs::create_symlink(root + "/l" + std::to_string(i + 1), root + "/l" + std::to_string(i));
  }
  SerialEndpoint endpoint(root + "/l0", WritePolicy(), nullptr);
  kelpo_schema::testing::Collector got;
  endpoint.Start(got.Handler(), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the watchdog's first try fails

  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  SetRawMode(slave);
  const std::vector<uint8_t> frame = EncodeFramed(Message());
  ASSERT_EQ(WriteSome(master, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  const auto appeared = std::chrono::steady_clock::now();
  fs::create_symlink(ttyname(slave), root + "/l" + std::to_string(kLinks - 1));
  EXPECT_EQ(got.WaitFor(1).size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - appeared, std::chrono::seconds(5))
      << "opened by the watchdog's timer, not by the path";
  endpoint.Stop();
  CloseFd(master);
  CloseFd(slave);
}

// The holder's close raises no event: a refused device is tried again soon,
// and the refusal is said once, not at every try.
TEST(SerialEndpoint, ADeviceHeldByAnotherIsTakenOverSoonAfterItIsReleased) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string path = ttyname(slave);
  SetRawMode(slave);
  auto first = std::make_unique<SerialEndpoint>(path, WritePolicy(), nullptr);
  kelpo_schema::testing::RecordingLog log;
  SerialEndpoint second(path, WritePolicy(), nullptr, log.log());
  kelpo_schema::testing::Collector got;
  second.Start(got.Handler(), nullptr);
  const auto deadline = std::chrono::steady_clock::now() + kelpo_schema::testing::kPatience;
  while (second.RefusedOpens() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(second.RefusedOpens(), 4u);
  const auto released = std::chrono::steady_clock::now();
  first.reset();
  const std::vector<uint8_t> frame = EncodeFramed(Message());
  ASSERT_EQ(WriteSome(master, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  EXPECT_EQ(got.WaitFor(1).size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(5))
      << "taken over on the watchdog's timer";
  second.Stop();
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "kelpo-schema: " + path + " is in use by another program (locked or exclusive); retrying\n",
                "kelpo-schema: " + path + " opened, the link is up\n"}));
  CloseFd(master);
  CloseFd(slave);
}

}  // namespace
}  // namespace kelpo_schema::transport
