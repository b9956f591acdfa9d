#include "transport/path_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelpo_schema::transport {
namespace {

// Creation, removal and renaming of a name, and changes of its mode or owner
// (udev makes a node first and gives it its group and mode after, so the
// first open may be refused and the second one not). The self events tell
// that a watched directory went away, so the watch must move up.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kWatchGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// ("/dev/serial/by-id", "usb-x") from "/dev/serial/by-id/usb-x"; a bare name
// lives in ".".
WatchPoint Split(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ReadLink(const std::string& path) {
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n > 0 && static_cast<size_t>(n) < sizeof target ? std::string(target, n) : std::string();
}

}  // namespace

std::vector<WatchPoint> WatchPointsFor(const std::string& path) {
  std::vector<WatchPoint> points;
  std::string current = path;
  for (int hop = 0; hop <= PathWatch::kMaxSymlinkHops && !current.empty(); ++hop) {
    WatchPoint point = Split(current);
    if (!IsDirectory(point.dir)) {
      // Climb to the nearest directory that exists; the path cannot resolve
      // further until the missing one appears.
      while (!IsDirectory(point.dir) && point.dir != "/" && point.dir != ".") point = Split(point.dir);
      points.push_back(std::move(point));
      break;
    }
    struct stat st;
    const bool is_link = lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    points.push_back(point);
    if (!is_link) break;
    const std::string target = ReadLink(current);
    if (target.empty()) break;
    current = target[0] == '/' ? target : point.dir + "/" + target;
  }
  return points;
}

PathLook PathLook::Of(const std::string& path) {
  PathLook look;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    look.error = errno;
    return look;
  }
  look.dev = st.st_dev;
  look.ino = st.st_ino;
  look.mode = st.st_mode;
  look.uid = st.st_uid;
  look.gid = st.st_gid;
  look.rdev = st.st_rdev;
  look.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return look;
}

bool PathLook::operator==(const PathLook& other) const {
  return error == other.error && dev == other.dev && ino == other.ino && mode == other.mode &&
         uid == other.uid && gid == other.gid && rdev == other.rdev && ctime_ns == other.ctime_ns;
}

Inotify Inotify::Make() {
  Inotify made;
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) made.error = errno;
  made.fd.reset(fd);
  return made;
}

PathWatch::PathWatch(std::string path, Inotify inotify)
    : path_(std::move(path)), inotify_(std::move(inotify.fd)), last_look_(PathLook::Of(path_)) {
  if (inotify_.valid()) {
    Arm();
  } else {
    error_ = inotify.error;
  }
}

void PathWatch::Arm() {
  points_ = WatchPointsFor(path_);
  std::vector<Watch> armed;
  armed_all_ = true;
  for (const WatchPoint& point : points_) {
    const int wd = inotify_add_watch(inotify_.get(), point.dir.c_str(), kWatchMask);
    if (wd >= 0) {
      armed.push_back({wd, point.name});
    } else {
      armed_all_ = false;  // out of watches, or a directory we may not read
      error_ = errno;
    }
  }
  for (const Watch& old : watches_) {
    const bool kept = std::any_of(armed.begin(), armed.end(), [&](const Watch& w) { return w.wd == old.wd; });
    if (!kept) (void)inotify_rm_watch(inotify_.get(), old.wd);
  }
  watches_ = std::move(armed);
}

bool PathWatch::Concerns(int wd, const char* name) const {
  return std::any_of(watches_.begin(), watches_.end(), [&](const Watch& w) {
    return w.wd == wd && (name == nullptr || w.name == name);
  });
}

bool PathWatch::Changed() {
  if (!inotify_.valid()) return false;
  bool relevant = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = read(inotify_.get(), buf, sizeof buf);
    if (n <= 0) break;  // EAGAIN: all read (EINTR too: the next poll says so)
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        relevant = true;  // events were lost: any of them may have been ours
      } else if (event->len > 0) {
        relevant |= Concerns(event->wd, event->name);
      } else if (event->mask & (kWatchGone | IN_ATTRIB)) {
        relevant |= Concerns(event->wd, nullptr);  // the directory itself
      }
    }
  }
  if (relevant) Arm();
  return relevant;
}

bool PathWatch::Rescan() {
  PathLook look = PathLook::Of(path_);
  if (look == last_look_) return false;
  last_look_ = look;
  if (inotify_.valid()) Arm();
  return true;
}

}  // namespace kelpo_schema::transport
