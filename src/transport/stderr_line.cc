#include "transport/stderr_line.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kelpo_schema::transport {
namespace {

bool WriteWhole(int fd, std::string_view line) {
  ssize_t n;
  do {
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(line.size());
}

// WriteWhole where a pipe's reader may be gone: SIGPIPE is held back for
// this thread during the write and a SIGPIPE the write raised is consumed,
// so the host program's handler never sees it (with the default action it
// would end the process).
bool WriteWholeWithoutSigpipe(int fd, std::string_view line) {
  sigset_t sigpipe, old_mask, pending;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigemptyset(&pending);
  (void)sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  (void)pthread_sigmask(SIG_BLOCK, &sigpipe, &old_mask);
  const bool written = WriteWhole(fd, line);
  if (!written && errno == EPIPE && !was_pending) {
    const timespec no_wait = {0, 0};
    while (sigtimedwait(&sigpipe, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  (void)pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return written;
}

// A new description of whatever `fd` refers to, non-blocking; -1 if the
// system cannot give one (for a pipe: no reader left, ENXIO).
int ReopenNonblocking(int fd) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int own;
  do {
    own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (own < 0 && errno == EINTR);
  return own;
}

}  // namespace

bool WriteLineWithoutBlocking(int fd, std::string_view line) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return WriteWhole(fd, line);
  if (S_ISSOCK(st.st_mode)) {
    ssize_t n;
    do {
      n = send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(line.size());
  }
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    const int own = ReopenNonblocking(fd);
    if (own >= 0) {
      // A plain close: CloseFd would flush a terminal's untransmitted output,
      // this very line among it.
      const bool written = WriteWholeWithoutSigpipe(own, line);
      close(own);
      return written;
    }
  }
  // Only when there is room for a line now.
  pollfd entry = {fd, POLLOUT, 0};
  if (poll(&entry, 1, 0) != 1 || entry.revents != POLLOUT) return false;
  return WriteWholeWithoutSigpipe(fd, line);
}

}  // namespace kelpo_schema::transport
