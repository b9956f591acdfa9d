// Clang thread-safety annotations, and the mutex they can see.
//
// Clang builds check with -Wthread-safety that members marked
// KELPO_GUARDED_BY are touched only under their mutex; other compilers see
// empty macros. std::mutex carries no annotations, so Mutex wraps one and
// MutexLock is its scoped lock (which can also wait on a condition variable).
#ifndef KELPO_TRANSPORT_THREAD_ANNOTATIONS_H_
#define KELPO_TRANSPORT_THREAD_ANNOTATIONS_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KELPO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELPO_THREAD_ANNOTATION(x)
#endif

#define KELPO_CAPABILITY(name) KELPO_THREAD_ANNOTATION(capability(name))
#define KELPO_SCOPED_CAPABILITY KELPO_THREAD_ANNOTATION(scoped_lockable)
#define KELPO_GUARDED_BY(mu) KELPO_THREAD_ANNOTATION(guarded_by(mu))
#define KELPO_REQUIRES(...) KELPO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KELPO_ACQUIRE(...) KELPO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KELPO_RELEASE(...) KELPO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// For the few functions that lock in one place and unlock in another (fork
// handlers): the analysis cannot follow them.
#define KELPO_NO_THREAD_SAFETY_ANALYSIS KELPO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kelpo_schema::transport {

class KELPO_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() KELPO_ACQUIRE() { mu_.lock(); }
  void Unlock() KELPO_RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds `mu` for its lifetime.
class KELPO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KELPO_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() KELPO_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the mutex while waiting on `cond` until notified or `deadline`;
  // holds it again on return. Callers re-check their condition in a loop.
  template <typename Clock, typename Duration>
  std::cv_status WaitUntil(std::condition_variable& cond,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return cond.wait_until(lock_, deadline);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_THREAD_ANNOTATIONS_H_
