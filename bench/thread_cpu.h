// The calling thread's CPU time: other processes on a shared machine, and the
// program's other threads, do not count.
#pragma once

#include <time.h>

inline double ThreadCpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}
