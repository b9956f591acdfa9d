#include "transport/path_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kelpo_schema::transport {
namespace {

namespace fs = std::filesystem;

// inotify queues an event before the system call that caused it returns, so
// every check below is exact: no waiting, no timing.
class PathWatchTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void Touch(const std::string& rel) const { std::ofstream(P(rel)) << "x"; }
  void Link(const std::string& rel, const std::string& target) const {
    fs::create_symlink(target, P(rel));
  }
  // Points the symlink `rel` at `target` in one rename, as udev does.
  void Repoint(const std::string& rel, const std::string& target) const {
    Link(rel + ".new", target);
    fs::rename(P(rel + ".new"), P(rel));
  }
  static bool Readable(const PathWatch& watch) {
    pollfd pfd = {watch.fd(), POLLIN, 0};
    return poll(&pfd, 1, 0) == 1;
  }

  const kelpo_schema::testing::TempDir dir_;
  const std::string root_ = dir_.path();
};

TEST_F(PathWatchTest, WatchPointsFollowLinksAndClimbToWhatExists) {
  fs::create_directories(P("dev/pts"));
  Touch("dev/ttyACM0");
  Link("by-id", "dev/ttyACM0");          // relative, resolved from the link's directory
  Link("abs", P("dev/pts/7"));           // absolute, target missing
  Link("dangling-dir", P("gone/a/tty"));  // target's directory missing
  Link("chain", "by-id");
  Link("loop-a", "loop-b");
  Link("loop-b", "loop-a");

  struct Case {
    std::string path;
    std::vector<WatchPoint> want;
  } cases[] = {
      {P("dev/ttyACM0"), {{P("dev"), "ttyACM0"}}},
      {P("dev/ttyACM9"), {{P("dev"), "ttyACM9"}}},
      {P("serial/by-id/usb-x"), {{root_, "serial"}}},
      {P("by-id"), {{root_, "by-id"}, {P("dev"), "ttyACM0"}}},
      {P("abs"), {{root_, "abs"}, {P("dev/pts"), "7"}}},
      {P("dangling-dir"), {{root_, "dangling-dir"}, {root_, "gone"}}},
      {P("chain"), {{root_, "chain"}, {root_, "by-id"}, {P("dev"), "ttyACM0"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(WatchPointsFor(c.path), c.want) << c.path;

  // A loop ends after the hop limit instead of spinning.
  EXPECT_EQ(WatchPointsFor(P("loop-a")).size(), PathWatch::kMaxSymlinkHops + 1u);
}

TEST_F(PathWatchTest, SeesThePathAppearAndIgnoresItsNeighbours) {
  PathWatch watch(P("ttyACM0"));
  ASSERT_GE(watch.fd(), 0);
  EXPECT_FALSE(Readable(watch));
  EXPECT_FALSE(watch.Changed());

  Touch("ttyACM1");
  EXPECT_TRUE(Readable(watch));  // the directory's events wake the poller...
  EXPECT_FALSE(watch.Changed());  // ...but only the path's own count
  EXPECT_FALSE(Readable(watch));  // and they are all read

  Touch("ttyACM0");
  EXPECT_TRUE(watch.Changed());
  chmod(P("ttyACM0").c_str(), 0600);  // udev sets the mode after making the node
  EXPECT_TRUE(watch.Changed());
  fs::remove(P("ttyACM0"));
  EXPECT_TRUE(watch.Changed());
}

TEST_F(PathWatchTest, FollowsDirectoriesThatAppearLater) {
  PathWatch watch(P("serial/by-id/usb-kelpo"));
  EXPECT_EQ(watch.points(), (std::vector<WatchPoint>{{root_, "serial"}}));

  fs::create_directory(P("serial"));
  EXPECT_TRUE(watch.Changed());
  EXPECT_EQ(watch.points(), (std::vector<WatchPoint>{{P("serial"), "by-id"}}));
  fs::create_directory(P("serial/by-id"));
  EXPECT_TRUE(watch.Changed());
  Touch("serial/by-id/usb-other");
  EXPECT_FALSE(watch.Changed());
  Touch("serial/by-id/usb-kelpo");
  EXPECT_TRUE(watch.Changed());

  // The directory goes away with the last device, and comes back.
  fs::remove_all(P("serial"));
  EXPECT_TRUE(watch.Changed());
  EXPECT_EQ(watch.points(), (std::vector<WatchPoint>{{root_, "serial"}}));
  fs::create_directories(P("serial/by-id"));
  EXPECT_TRUE(watch.Changed());
  Touch("serial/by-id/usb-kelpo");
  EXPECT_TRUE(watch.Changed());
}

TEST_F(PathWatchTest, FollowsASymlinkWhoseTargetComesAndGoes) {
  fs::create_directories(P("dev"));
  fs::create_directories(P("by-id"));
  Link("by-id/usb-kelpo", P("dev/ttyACM0"));
  PathWatch watch(P("by-id/usb-kelpo"));

  Touch("dev/ttyACM1");
  EXPECT_FALSE(watch.Changed());
  Touch("dev/ttyACM0");  // the target appears behind an unchanged link
  EXPECT_TRUE(watch.Changed());
  fs::remove(P("dev/ttyACM0"));
  EXPECT_TRUE(watch.Changed());

  // The link is pointed elsewhere: the watch moves with it.
  Repoint("by-id/usb-kelpo", P("dev/ttyACM1"));
  EXPECT_TRUE(watch.Changed());
  Touch("dev/ttyACM0");
  EXPECT_FALSE(watch.Changed());  // no longer the target
  chmod(P("dev/ttyACM1").c_str(), 0600);
  EXPECT_TRUE(watch.Changed());
  fs::remove(P("by-id/usb-kelpo"));
  EXPECT_TRUE(watch.Changed());
}

// As many hops as the kernel follows: the name at the end of a 40-link chain
// is watched, so its appearance is seen.
TEST_F(PathWatchTest, FollowsAChainAsLongAsTheKernelDoes) {
  constexpr int kLinks = PathWatch::kMaxSymlinkHops;
  for (int i = 0; i + 1 < kLinks; ++i) Link("l" + std::to_string(i), "l" + std::to_string(i + 1));
  Link("l" + std::to_string(kLinks - 1), P("dev/ttyACM0"));
  fs::create_directories(P("dev"));
  const std::vector<WatchPoint> points = WatchPointsFor(P("l0"));
  ASSERT_EQ(points.size(), kLinks + 1u);
  EXPECT_EQ(points.back(), (WatchPoint{P("dev"), "ttyACM0"}));

  PathWatch watch(P("l0"));
  Touch("dev/ttyACM1");
  EXPECT_FALSE(watch.Changed());
  Touch("dev/ttyACM0");
  EXPECT_TRUE(watch.Changed());
}

// Without inotify (no instance left) the watch says so and tells changes
// from a look at the path instead.
TEST_F(PathWatchTest, WithoutInotifyALookAtThePathSeesEveryChange) {
  fs::create_directories(P("dev"));
  Inotify none;
  none.error = EMFILE;
  PathWatch watch(P("by-id"), std::move(none));
  EXPECT_EQ(watch.fd(), -1);
  EXPECT_TRUE(watch.polling());
  EXPECT_EQ(watch.error(), EMFILE);
  EXPECT_FALSE(watch.Changed());

  struct Step {
    const char* what;
    std::function<void()> change;
    bool changed;
  } steps[] = {
      {"nothing yet", [] {}, false},
      {"a neighbour appears", [&] { Touch("by-id2"); }, false},
      {"the path appears, dangling: still nothing to open", [&] { Link("by-id", P("dev/ttyACM0")); }, false},
      {"its target appears", [&] { Touch("dev/ttyACM0"); }, true},
      {"nothing more", [] {}, false},
      {"udev sets the mode", [&] { chmod(P("dev/ttyACM0").c_str(), 0600); }, true},
      {"re-pointed", [&] { Touch("dev/ttyACM1"), Repoint("by-id", P("dev/ttyACM1")); }, true},
      {"removed", [&] { fs::remove(P("by-id")); }, true},
      {"still gone", [] {}, false},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(watch.Rescan(), step.changed) << step.what;
  }
}

}  // namespace
}  // namespace kelpo_schema::transport
