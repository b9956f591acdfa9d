#include "transport/link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace kelpo_schema::transport {
namespace {

void SetCloseOnExec(int fd) {
  if (fd < 0) return;
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return;
  (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Sockets on platforms that have it; elsewhere MSG_NOSIGNAL on every send
// does the same job.
void SetNoSigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  const int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

void SetIntOption(int fd, int level, int name, int value) {
  (void)setsockopt(fd, level, name, &value, sizeof value);
}

// A dotted-quad literal only: no name lookup is ever made.
bool Ipv4Address(const char* host, uint16_t port, sockaddr_in* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  addr->sin_port = htons(port);
  return inet_pton(AF_INET, host, &addr->sin_addr) == 1;
}

// What is not a link, in words; nullptr for what is one.
const char* NotALinkKind(mode_t mode) {
  if (S_ISCHR(mode) || S_ISREG(mode) || S_ISFIFO(mode)) return nullptr;
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "neither a device nor a file";
}

SerialOpen FailedOpen(int error) {
  SerialOpen result;
  result.error = error;
  if (error == ENOENT || error == ENOTDIR) {
    result.failure = OpenFailure::kMissing;
  } else if (error == EBUSY) {
    result.failure = OpenFailure::kInUse;  // another holder's lock or TIOCEXCL
  } else {
    result.failure = OpenFailure::kError;
  }
  return result;
}

// close() without the output flush of CloseFd, for descriptors never used.
int FailAndClose(int fd) {
  close(fd);
  return -1;
}

}  // namespace

bool SetNonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

ssize_t WriteSome(int fd, const uint8_t* data, size_t len) {
  for (;;) {
    ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == ENOTSOCK) {
      // A tty, pipe or file.
      n = write(fd, data, len);
      if (n >= 0) return n;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

ssize_t ReadSome(int fd, uint8_t* buf, size_t cap) {
  for (;;) {
    const ssize_t n = read(fd, buf, cap);
    if (n > 0) return n;
    if (n == 0) return -1;  // end of stream: the peer is gone
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

void CloseFd(int fd) {
  if (fd < 0) return;
  // Output still queued in a terminal driver would otherwise be sent to
  // whoever opens the device next.
  (void)tcflush(fd, TCOFLUSH);
  // The flag belongs to the terminal, not to this descriptor: while anyone
  // else still holds the device open it would outlive us and refuse every
  // later open but root's. Only OpenSerialFd sets it.
  (void)ioctl(fd, TIOCNXCL);
  (void)close(fd);
}

bool WaitOutputSent(int fd, int idle_ms, int limit_ms) {
  constexpr int kStepMs = 10;
  int queued = 0;
  if (ioctl(fd, TIOCOUTQ, &queued) != 0) return true;
  // A slow but steady reader never lets the idle count run out; the limit
  // is kept on the clock, since a loaded machine stretches every step.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  int idle = 0;
  while (queued > 0) {
    if (idle >= idle_ms || std::chrono::steady_clock::now() >= limit) return false;
    (void)poll(nullptr, 0, kStepMs);
    int now = 0;
    if (ioctl(fd, TIOCOUTQ, &now) != 0) return false;
    idle = now < queued ? 0 : idle + kStepMs;
    queued = now;
  }
  return true;
}

void CloseFdKeepingOutput(int fd) {
  if (fd < 0) return;
  (void)ioctl(fd, TIOCNXCL);  // as in CloseFd
  (void)close(fd);
}

void SetRawMode(int fd) {
  termios tio;
  std::memset(&tio, 0, sizeof tio);
  if (tcgetattr(fd, &tio) != 0) return;
  cfmakeraw(&tio);
  (void)tcsetattr(fd, TCSANOW, &tio);
}

SerialOpen OpenSerialLink(const char* path) {
  SerialOpen result;
  if (path[0] == '\0') {
    result.failure = OpenFailure::kNotALink;
    return result;
  }
  // O_PATH runs no driver's open: looking changes nothing, whatever the file.
  const int probe = open(path, O_PATH | O_CLOEXEC);
  if (probe < 0) return FailedOpen(errno);
  struct stat named;
  if (fstat(probe, &named) != 0) {
    const int error = errno;
    close(probe);
    return FailedOpen(error);
  }
  if (const char* kind = NotALinkKind(named.st_mode)) {
    close(probe);
    result.failure = OpenFailure::kNotALink;
    result.kind = kind;
    return result;
  }
  // O_NOCTTY: the device must never become our controlling terminal.
  // O_NONBLOCK: a terminal without CLOCAL would otherwise block the open
  // until carrier appears.
  const int flags = (S_ISCHR(named.st_mode) ? O_RDWR : O_RDONLY) | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
  // Reopened through the probe, so what opens is the file just looked at,
  // whatever the path names by now. Without /proc the path is opened again
  // and checked below.
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", probe);
  int fd = open(self, flags);
  if (fd < 0 && errno == ENOENT) fd = open(path, flags);
  const int open_error = errno;
  close(probe);
  if (fd < 0) return FailedOpen(open_error);
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    close(fd);  // replaced in between: the caller tries again later
    return FailedOpen(EAGAIN);
  }
  // Exclusive use before anything else touches the device: a refused second
  // user must not change the first one's terminal settings. TIOCEXCL does not
  // stop root, so the lock is what refuses another opener run as root. Files
  // and FIFOs (replays, tests) are shared freely.
  if (S_ISCHR(opened.st_mode)) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      close(fd);
      return FailedOpen(error == EWOULDBLOCK ? EBUSY : error);
    }
    if (isatty(fd)) (void)ioctl(fd, TIOCEXCL);
  }
  SetRawMode(fd);  // skipped inside when the path is not a terminal
  if (!SetNonblocking(fd)) {
    const int error = errno;
    CloseFd(fd);  // also gives up the exclusive use
    return FailedOpen(error);
  }
  result.fd = fd;
  return result;
}

int OpenSerialFd(const char* path, bool* in_use) {
  const SerialOpen opened = OpenSerialLink(path);
  if (in_use != nullptr) *in_use = opened.failure == OpenFailure::kInUse;
  return opened.fd;
}

int DialTcpFd(const char* host, uint16_t port, int timeout_ms) {
  sockaddr_in addr;
  if (!Ipv4Address(host, port, &addr)) return -1;

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  SetCloseOnExec(fd);
  SetNoSigpipe(fd);
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);

  if (timeout_ms > 0) {
    if (!SetNonblocking(fd)) return FailAndClose(fd);
    if (connect(fd, sa, sizeof addr) != 0) {
      if (errno != EINPROGRESS) return FailAndClose(fd);
      pollfd pfd = {fd, POLLOUT, 0};
      if (poll(&pfd, 1, timeout_ms) <= 0) return FailAndClose(fd);
      int pending = 0;
      socklen_t len = sizeof pending;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0 || pending != 0) {
        return FailAndClose(fd);
      }
    }
  } else {
    if (connect(fd, sa, sizeof addr) != 0) return FailAndClose(fd);
    if (!SetNonblocking(fd)) return FailAndClose(fd);
  }
  SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  return fd;
}

std::pair<int, int> MakeFdPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {-1, -1};
  for (const int fd : fds) {
    (void)SetNonblocking(fd);
    SetCloseOnExec(fd);
    SetNoSigpipe(fd);
  }
  return {fds[0], fds[1]};
}

int OpenTcpListenSocket(uint16_t port, const char* bind_address) {
  sockaddr_in addr;
  if (!Ipv4Address(bind_address, port, &addr)) return -1;

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  SetCloseOnExec(fd);
  SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return FailAndClose(fd);
  if (listen(fd, 4) != 0) return FailAndClose(fd);
  return fd;
}

int AcceptCloexec(int listen_fd) {
  const int fd = accept(listen_fd, nullptr, nullptr);
  if (fd >= 0) {
    SetCloseOnExec(fd);
    SetNoSigpipe(fd);
  }
  return fd;
}

bool NamesAnotherFile(int fd, const char* path) {
  struct stat open_file, named;
  if (fstat(fd, &open_file) != 0 || stat(path, &named) != 0) return false;
  return open_file.st_dev != named.st_dev || open_file.st_ino != named.st_ino;
}

void SetCurrentThreadName(const char* name) {
#ifdef __linux__
  (void)pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
}

void SetUpIoThread(const char* name, int niceness) {
  SetCurrentThreadName(name);
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  (void)pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
  (void)setpriority(PRIO_PROCESS, 0, niceness);  // this thread, on Linux
}

}  // namespace kelpo_schema::transport
