// The transport's one time base: the monotonic steady clock, for deadlines
// (SteadyClock) and as integer readings for stored times (SteadyNs), and the
// shape of a time source that a class takes so that tests can feed it times.
#ifndef KELPO_TRANSPORT_STEADY_CLOCK_H_
#define KELPO_TRANSPORT_STEADY_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <functional>

namespace kelpo_schema::transport {

using SteadyClock = std::chrono::steady_clock;

// A steady-clock time point as nanoseconds since the clock's epoch.
inline int64_t SteadyNs(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

inline int64_t SteadyNowNs() { return SteadyNs(SteadyClock::now()); }

// Sources of the current steady time in nanoseconds and in microseconds.
using NowNsFn = std::function<int64_t()>;
using NowUsFn = std::function<int64_t()>;

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_STEADY_CLOCK_H_
