// BytePump: moves bytes between one non-blocking descriptor and two bounded
// byte queues on its own thread, for a program that plays the far end of a
// link (a pty master standing in for a device) and must not spend its own
// threads, or an interpreter lock, on the descriptor.
//
// Output is written in order as the descriptor takes it. Input is kept as it
// was read, whole reads, until taken; while `max_in_bytes` wait untaken the
// pump reads no more, so whoever writes on the far side backs up. The bound
// may be changed while the pump runs (an owner that holds input of its own
// lends the pump only what is left of a bound of its own). The pump
// also follows whether the far side is held open: a pty master reports a
// hang-up while no program has the slave open (and keeps reporting it, so the
// pump looks at it on a short timer then, not through poll).
//
// Thread-safe: any number of threads may write, take and wait; the owner
// starts and stops. One thread of its own, joined by Stop. A child made by
// fork() holds none of the descriptor (see ForkReleasedFd).
#ifndef KELPO_TRANSPORT_BYTE_PUMP_H_
#define KELPO_TRANSPORT_BYTE_PUMP_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "transport/fork_released_fd.h"
#include "transport/link.h"
#include "transport/steady_clock.h"
#include "transport/thread_annotations.h"
#include "transport/wake_fd.h"

namespace kelpo_schema::transport {

class BytePump {
 public:
  enum class Offer {
    kQueued,
    kNoRoom,   // max_out_bytes wait already; nothing queued
    kStopped,  // the pump is stopped; nothing queued
  };

  // Adopts `fd` (made non-blocking), which Stop closes. A chunk larger than
  // `max_out_bytes` is queued alone, into an empty queue.
  BytePump(int fd, uint64_t max_out_bytes, uint64_t max_in_bytes);
  ~BytePump();

  BytePump(const BytePump&) = delete;
  BytePump& operator=(const BytePump&) = delete;

  // Starts the thread; throws std::system_error if it cannot be made.
  void Start();
  // Joins the thread and closes the descriptor. Output not yet written is
  // given up: returns its byte count (0 when already stopped). Input read
  // stays for TakeInput. Every waiter returns.
  uint64_t Stop();

  // Queues `bytes` (moved from only when queued).
  Offer TryWrite(std::string& bytes);
  // True once `size` bytes would be queued by TryWrite, or the pump is
  // stopped; false at `deadline`.
  bool WaitRoom(uint64_t size, SteadyClock::time_point deadline);
  // True once everything queued is written; false at `deadline` or when the
  // pump stops first.
  bool WaitWritten(SteadyClock::time_point deadline);

  // The input read so far, oldest first, as it was read: at least one read,
  // then more while they fit in `max_bytes` (0: all).
  std::vector<std::string> TakeInput(uint64_t max_bytes);
  // True once input waits; false at `deadline`, or when the pump is stopped
  // and none waits.
  bool WaitInput(SteadyClock::time_point deadline);
  // Bounds the input waiting untaken to `max_in_bytes` from now on (0: read
  // nothing); input already read above it stays.
  void SetMaxInput(uint64_t max_in_bytes);

  // Something holds the far side open (for a pty master: the slave).
  bool PeerPresent();
  // True once it is; false at `deadline` or when the pump is stopped.
  bool WaitPeerPresent(SteadyClock::time_point deadline);

  uint64_t BytesWritten();
  uint64_t BytesRead();
  // Stop has begun: every wait above gives up at once from now on.
  bool Stopping();

 private:
  void Loop();
  // One read of at most `room` bytes of the descriptor into the input queue.
  void ReadOnce(uint64_t room);
  // One write of the front chunk.
  void WriteOnce();
  void SetPeerPresent(bool present);

  const uint64_t max_out_bytes_;
  // A pty master: a forked child that held it on would keep the application's
  // side open after the pump has let go (no hang-up at an unplug).
  ForkReleasedFd fd_;  // touched by the thread while it runs, by Stop after
  std::string read_buffer_;  // thread only
  WakeFd wake_;
  std::thread thread_;

  Mutex mu_;
  std::condition_variable changed_;
  bool stopping_ KELPO_GUARDED_BY(mu_) = false;
  bool stopped_ KELPO_GUARDED_BY(mu_) = false;
  bool peer_present_ KELPO_GUARDED_BY(mu_) = false;
  // Appended by writers; written from and popped only by the thread, which
  // holds a reference to the front chunk outside the lock (a deque's
  // push_back leaves references to its elements valid).
  std::deque<std::string> out_ KELPO_GUARDED_BY(mu_);
  uint64_t out_offset_ = 0;  // thread only: bytes of the front chunk written
  uint64_t out_bytes_ KELPO_GUARDED_BY(mu_) = 0;
  std::deque<std::string> in_ KELPO_GUARDED_BY(mu_);
  uint64_t in_bytes_ KELPO_GUARDED_BY(mu_) = 0;
  uint64_t max_in_bytes_ KELPO_GUARDED_BY(mu_);
  uint64_t written_ KELPO_GUARDED_BY(mu_) = 0;
  uint64_t read_ KELPO_GUARDED_BY(mu_) = 0;
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_BYTE_PUMP_H_
