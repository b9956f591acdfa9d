#include "transport/wake_fd.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include <cstdint>

#include "transport/link.h"

namespace kelpo_schema::transport {

bool WakeFd::Open() {
  if (read_end_.valid()) return true;
  pending_.store(false);
#ifdef __linux__
  // One descriptor and one counter do for both ends.
  read_end_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  return read_end_.valid();
#else
  int fds[2];
  if (pipe(fds) != 0) return false;
  for (const int fd : fds) {
    (void)SetNonblocking(fd);
    (void)fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  read_end_.reset(fds[0]);
  write_end_.reset(fds[1]);
  return true;
#endif
}

void WakeFd::Signal() {
  const int fd = write_end_.valid() ? write_end_.get() : read_end_.get();
  if (fd < 0) return;
  if (pending_.exchange(true)) return;  // a wake-up is already on its way
  writes_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t one = 1;
  // A full channel means a wake-up is pending anyway.
  (void)!write(fd, &one, sizeof one);
}

void WakeFd::Drain() {
  if (!read_end_.valid()) return;
  uint8_t buf[256];
  while (read(read_end_.get(), buf, sizeof buf) > 0) {
  }
  pending_.store(false);
}

}  // namespace kelpo_schema::transport
