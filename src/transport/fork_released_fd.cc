#include "transport/fork_released_fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "transport/link.h"
#include "transport/thread_annotations.h"

namespace kelpo_schema::transport {
namespace {

// The descriptors a forked child must give up. Never destroyed: a fork may
// come while static objects are being torn down.
class Registry {
 public:
  static Registry& Get() {
    static Registry* const registry = new Registry;
    return *registry;
  }

  void Add(int fd) {
    MutexLock lock(mu_);
    fds_.push_back(fd);
  }

  void Remove(int fd) {
    MutexLock lock(mu_);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  }

 private:
  // The lock is held across fork(), so that the child finds the set whole;
  // the child, alone with the thread that forked, releases them.
  Registry() { (void)pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild); }

  static void BeforeFork() KELPO_NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Lock(); }
  static void AfterForkInParent() KELPO_NO_THREAD_SAFETY_ANALYSIS { Get().mu_.Unlock(); }
  static void AfterForkInChild() { Get().ReleaseInChild(); }

  // Only calls that are safe in a child of a multithreaded process.
  void ReleaseInChild() KELPO_NO_THREAD_SAFETY_ANALYSIS {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (const int fd : fds_) {
      if (null < 0 || dup3(null, fd, O_CLOEXEC) < 0) (void)close(fd);
    }
    if (null >= 0) (void)close(null);
    fds_.clear();  // the parent's descriptors, not this child's
    mu_.Unlock();
  }

  Mutex mu_;
  std::vector<int> fds_ KELPO_GUARDED_BY(mu_);
};

}  // namespace

int ForkReleasedFd::release() {
  if (fd_ >= 0) Registry::Get().Remove(fd_);
  return std::exchange(fd_, -1);
}

void ForkReleasedFd::reset(int fd) {
  if (fd_ >= 0) {
    Registry::Get().Remove(fd_);
    CloseFd(fd_);
  }
  fd_ = fd;
  if (fd_ >= 0) Registry::Get().Add(fd_);
}

}  // namespace kelpo_schema::transport
