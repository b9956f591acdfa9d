#include "transport/link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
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

int OpenSerialFd(const char* path, bool* in_use) {
  if (in_use != nullptr) *in_use = false;
  // A regular file (a capture, or a mistyped path) is opened read-only: the
  // link must never write frames into it.
  struct stat before;
  const bool regular = stat(path, &before) == 0 && S_ISREG(before.st_mode);
  // O_NOCTTY: the device must never become our controlling terminal.
  // O_NONBLOCK: a terminal without CLOCAL would otherwise block the open
  // until carrier appears.
  const int fd = open(path, (regular ? O_RDONLY : O_RDWR) | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (in_use != nullptr) *in_use = errno == EBUSY;  // another holder's TIOCEXCL
    return -1;
  }
  // The path may have been replaced by a file since the first look; opened
  // for writing, it is given up untouched (the caller tries again later).
  struct stat opened;
  if (fstat(fd, &opened) != 0) return FailAndClose(fd);
  if (!regular && S_ISREG(opened.st_mode)) return FailAndClose(fd);
  // Exclusive use before anything else touches the device: a refused second
  // user must not change the first one's terminal settings. TIOCEXCL does not
  // stop root, so the lock is what refuses another Reader run as root. Files
  // and pipes (replays, tests) are shared freely.
  if (S_ISCHR(opened.st_mode)) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (in_use != nullptr) *in_use = errno == EWOULDBLOCK;
      return FailAndClose(fd);
    }
    if (isatty(fd)) (void)ioctl(fd, TIOCEXCL);
  }
  SetRawMode(fd);  // skipped inside when the path is not a terminal
  if (!SetNonblocking(fd)) {
    CloseFd(fd);  // also gives up the exclusive use
    return -1;
  }
  return fd;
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

}  // namespace kelpo_schema::transport
