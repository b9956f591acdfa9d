// ForkReleasedFd: a link's descriptor, given up by any child made by fork().
//
// A device's descriptor carries its exclusive lock (flock) and keeps the
// device open. A child forked without exec (multiprocessing's workers, say)
// would otherwise hold both for its whole life: the parent's own reopen of
// the device would be refused as in use, and a gadget's tty would never see
// its last close. In the child every such descriptor is pointed at /dev/null
// (close-on-exec) instead of being closed, so that its number stays taken
// and a later close of it closes nothing of the child's own.
//
// Thread-safe: the descriptors are kept in one process-wide set whose lock
// the fork handlers hold across fork(). Otherwise like UniqueFd.
#ifndef KELPO_TRANSPORT_FORK_RELEASED_FD_H_
#define KELPO_TRANSPORT_FORK_RELEASED_FD_H_

#include <utility>

namespace kelpo_schema::transport {

class ForkReleasedFd {
 public:
  ForkReleasedFd() = default;
  explicit ForkReleasedFd(int fd) { reset(fd); }
  ForkReleasedFd(ForkReleasedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ForkReleasedFd& operator=(ForkReleasedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ForkReleasedFd(const ForkReleasedFd&) = delete;
  ForkReleasedFd& operator=(const ForkReleasedFd&) = delete;
  ~ForkReleasedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; a child forked from now on keeps it.
  [[nodiscard]] int release();
  // Closes the held descriptor (with CloseFd) and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_FORK_RELEASED_FD_H_
