// PathWatch: tells the I/O thread that a device path may have appeared or
// changed, so that it can open the device at once instead of on a timer.
//
// It watches (inotify) the directory that holds the path and, when the path is
// a symlink such as /dev/serial/by-id/usb-..., the directory of every hop of
// the link, each for the one name that matters there. A directory that does
// not exist yet (/dev/serial/by-id before the first device is plugged in) is
// replaced by its nearest existing ancestor, watched for the name of the next
// missing component. After every relevant event the watch points are worked
// out again, so the watch follows the path as its pieces come and go.
//
// Events are hints, never facts: the caller still opens the path and treats a
// failure like any other. Without inotify (no instance left for the user, no
// descriptors left) or with a watch it could not add, the watch is polling():
// the caller then calls Rescan now and then, which compares what the path
// resolves to now with what it resolved to at the last look (one stat).
//
// Not thread-safe: one thread polls fd() and calls Changed().
#ifndef KELPO_TRANSPORT_PATH_WATCH_H_
#define KELPO_TRANSPORT_PATH_WATCH_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transport/link.h"

namespace kelpo_schema::transport {

// One place to watch: a directory that exists, and the name in it whose
// creation, removal, renaming or change of attributes concerns the path.
struct WatchPoint {
  std::string dir;
  std::string name;
  bool operator==(const WatchPoint& other) const { return dir == other.dir && name == other.name; }
};

// Where to watch `path` right now: its directory and name, then those of each
// symlink hop (at most kMaxSymlinkHops), each directory that is missing
// replaced by its nearest existing ancestor. Reads the file system; pure
// otherwise.
std::vector<WatchPoint> WatchPointsFor(const std::string& path);

// What a path resolves to, as far as opening it is concerned: the file, its
// type and its permissions, or the error that stat gave. Equal values mean
// nothing that matters to an open has changed.
struct PathLook {
  int error = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  dev_t rdev = 0;
  int64_t ctime_ns = 0;

  static PathLook Of(const std::string& path);
  bool operator==(const PathLook& other) const;
  bool operator!=(const PathLook& other) const { return !(*this == other); }
};

// A new inotify instance, or why there is none.
struct Inotify {
  UniqueFd fd;
  int error = 0;  // errno of a failed inotify_init1

  static Inotify Make();
};

class PathWatch {
 public:
  // As many hops as the kernel follows (MAXSYMLINKS); a longer chain does not
  // open at all.
  static constexpr int kMaxSymlinkHops = 40;

  // Watches `path` with a new inotify instance.
  explicit PathWatch(std::string path) : PathWatch(std::move(path), Inotify::Make()) {}
  // Watches `path` with `inotify`; without an instance, the watch polls.
  PathWatch(std::string path, Inotify inotify);
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // Readable when events wait; -1 without inotify.
  int fd() const { return inotify_.get(); }

  // Reads every waiting event without blocking. True when any of them may
  // have changed what the path opens; the watch points are then renewed.
  bool Changed();

  // Events cannot tell of every change: inotify or one of the watches could
  // not be had. error() says why (an errno value).
  bool polling() const { return !inotify_.valid() || !armed_all_; }
  int error() const { return error_; }
  // Looks at the path again: true when what it resolves to has changed
  // since the last look (or since construction). Renews the watch points then.
  bool Rescan();

  const std::vector<WatchPoint>& points() const { return points_; }

 private:
  struct Watch {
    int wd;
    std::string name;  // "" never: every watch is for one name
  };

  // Watches the current points, adding new watches before dropping old ones
  // so that no event falls between the two.
  void Arm();
  bool Concerns(int wd, const char* name) const;

  const std::string path_;
  UniqueFd inotify_;
  int error_ = 0;
  bool armed_all_ = true;  // every point has its watch
  std::vector<WatchPoint> points_;
  std::vector<Watch> watches_;
  PathLook last_look_;
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_PATH_WATCH_H_
