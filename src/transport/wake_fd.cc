#include "transport/wake_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "transport/link.h"

namespace kelpo_schema::transport {

bool WakeFd::Open() {
  if (read_end_.valid()) return true;
  pending_.store(false);
  int fds[2];
  if (pipe(fds) != 0) return false;
  for (const int fd : fds) {
    (void)SetNonblocking(fd);
    (void)fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  read_end_.reset(fds[0]);
  write_end_.reset(fds[1]);
  return true;
}

void WakeFd::Close() {
  write_end_.reset();
  read_end_.reset();
  pending_.store(false);
}

void WakeFd::Signal() {
  if (!write_end_.valid()) return;
  if (pending_.exchange(true)) return;  // a wake-up is already on its way
  writes_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t one = 1;
  // A full pipe means a wake-up is pending anyway.
  (void)!write(write_end_.get(), &one, sizeof one);
}

void WakeFd::Drain() {
  if (!read_end_.valid()) return;
  uint8_t buf[256];
  while (read(read_end_.get(), buf, sizeof buf) > 0) {
  }
  pending_.store(false);
}

}  // namespace kelpo_schema::transport
