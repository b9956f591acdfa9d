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
// failure like any other. Without inotify (an old kernel, no descriptors left)
// fd() is -1 and Changed() is never true; the caller's timer still works.
//
// Not thread-safe: one thread polls fd() and calls Changed().
#ifndef KELPO_TRANSPORT_PATH_WATCH_H_
#define KELPO_TRANSPORT_PATH_WATCH_H_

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

class PathWatch {
 public:
  static constexpr int kMaxSymlinkHops = 8;

  explicit PathWatch(std::string path);
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // Readable when events wait; -1 without inotify.
  int fd() const { return inotify_.get(); }

  // Reads every waiting event without blocking. True when any of them may
  // have changed what the path opens; the watch points are then renewed.
  bool Changed();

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
  std::vector<WatchPoint> points_;
  std::vector<Watch> watches_;
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_PATH_WATCH_H_
