#include "transport/wake_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "transport/link.h"

namespace kelpo_schema::transport {

bool WakeFd::Open() {
  if (read_fd_ >= 0) return true;
  pending_.store(false);
  int fds[2];
  if (pipe(fds) != 0) return false;
  for (const int fd : fds) {
    (void)SetNonblocking(fd);
    (void)fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  return true;
}

void WakeFd::Close() {
  if (write_fd_ >= 0 && write_fd_ != read_fd_) CloseFd(write_fd_);
  if (read_fd_ >= 0) CloseFd(read_fd_);
  read_fd_ = write_fd_ = -1;
  pending_.store(false);
}

void WakeFd::Signal() {
  if (write_fd_ < 0) return;
  if (pending_.exchange(true)) return;  // a wake-up is already on its way
  writes_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t one = 1;
  // A full pipe means a wake-up is pending anyway.
  (void)!write(write_fd_, &one, sizeof one);
}

void WakeFd::Drain() {
  if (read_fd_ < 0) return;
  uint8_t buf[256];
  while (read(read_fd_, buf, sizeof buf) > 0) {
  }
  pending_.store(false);
}

}  // namespace kelpo_schema::transport
