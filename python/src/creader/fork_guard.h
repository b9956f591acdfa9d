// Fork generations: telling objects made in this process from objects
// inherited from a parent across fork().
//
// A forked child has only the thread that called fork(). Threads the parent
// ran are gone there, and any lock one of them held at that moment stays
// held for good, so an inherited object that owns a thread must not be used,
// stopped or even destroyed normally in the child. An at-fork handler bumps
// the generation in every child; an object remembers the generation it was
// made in and compares.
#ifndef CREADER_FORK_GUARD_H_
#define CREADER_FORK_GUARD_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace creader {

inline std::atomic<uint64_t> fork_generation{0};

// Installs the child handler once per process; later calls do nothing.
inline void InstallForkHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Runs in the child, with one thread: a lock-free increment is all it does.
    (void)pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
  });
}

inline uint64_t ForkGeneration() { return fork_generation.load(std::memory_order_relaxed); }

}  // namespace creader

#endif  // CREADER_FORK_GUARD_H_
