#include "transport/byte_pump.h"

#include <poll.h>

#include <algorithm>
#include <utility>

namespace kelpo_schema::transport {
namespace {

constexpr size_t kReadBytes = 64 * 1024;
// How often a pump whose far side is not held open looks again.
constexpr int kPeerCheckMs = 5;
// The far end it plays is other hardware, which costs the host nothing: the
// pump takes the CPU that the program under test leaves, and below the I/O
// threads of that program's endpoints (niceness 5).
constexpr int kPumpNiceness = 10;

// The events of `fd` now, without waiting.
short PollNow(int fd, short events) {
  pollfd entry = {fd, events, 0};
  return poll(&entry, 1, 0) == 1 ? entry.revents : 0;
}

}  // namespace

BytePump::BytePump(int fd, uint64_t max_out_bytes, uint64_t max_in_bytes)
    : max_out_bytes_(max_out_bytes), fd_(fd), max_in_bytes_(max_in_bytes) {
  if (fd_.valid() && !SetNonblocking(fd_.get())) fd_.reset();
  (void)wake_.Open();  // without it the thread still looks on its timer
}

BytePump::~BytePump() { (void)Stop(); }

void BytePump::Start() { thread_ = std::thread(&BytePump::Loop, this); }

uint64_t BytePump::Stop() {
  {
    MutexLock lock(mu_);
    if (stopped_) return 0;
    stopping_ = true;
  }
  wake_.Signal();
  if (thread_.joinable()) thread_.join();
  fd_.reset();
  MutexLock lock(mu_);
  stopped_ = true;
  peer_present_ = false;  // the descriptor is gone
  const uint64_t discarded = out_bytes_;
  out_.clear();
  out_bytes_ = 0;
  out_offset_ = 0;
  changed_.notify_all();
  return discarded;
}

BytePump::Offer BytePump::TryWrite(std::string& bytes) {
  bool was_idle;
  {
    MutexLock lock(mu_);
    if (stopping_) return Offer::kStopped;
    if (out_bytes_ != 0 && out_bytes_ + bytes.size() > max_out_bytes_) return Offer::kNoRoom;
    was_idle = out_.empty();
    out_bytes_ += bytes.size();
    out_.push_back(std::move(bytes));
  }
  // A busy pump looks at the queue again after each write anyway.
  if (was_idle) wake_.Signal();
  return Offer::kQueued;
}

bool BytePump::WaitRoom(uint64_t size, SteadyClock::time_point deadline) {
  MutexLock lock(mu_);
  while (!stopping_ && out_bytes_ != 0 && out_bytes_ + size > max_out_bytes_) {
    if (lock.WaitUntil(changed_, deadline) == std::cv_status::timeout) return false;
  }
  return true;
}

bool BytePump::WaitWritten(SteadyClock::time_point deadline) {
  MutexLock lock(mu_);
  while (out_bytes_ != 0) {
    if (stopping_ || lock.WaitUntil(changed_, deadline) == std::cv_status::timeout) return false;
  }
  return true;
}

std::vector<std::string> BytePump::TakeInput(uint64_t max_bytes) {
  std::vector<std::string> taken;
  bool resume;
  {
    MutexLock lock(mu_);
    uint64_t size = 0;
    const bool was_full = in_bytes_ >= max_in_bytes_;
    while (!in_.empty() && (taken.empty() || max_bytes == 0 || size + in_.front().size() <= max_bytes)) {
      size += in_.front().size();
      taken.push_back(std::move(in_.front()));
      in_.pop_front();
    }
    in_bytes_ -= size;
    resume = was_full && in_bytes_ < max_in_bytes_;
  }
  if (resume) wake_.Signal();  // it stopped reading for want of room
  return taken;
}

bool BytePump::WaitInput(SteadyClock::time_point deadline) {
  MutexLock lock(mu_);
  while (in_.empty()) {
    if (stopping_ || lock.WaitUntil(changed_, deadline) == std::cv_status::timeout) return false;
  }
  return true;
}

void BytePump::SetMaxInput(uint64_t max_in_bytes) {
  bool resume;
  {
    MutexLock lock(mu_);
    resume = in_bytes_ >= max_in_bytes_ && in_bytes_ < max_in_bytes;
    max_in_bytes_ = max_in_bytes;
  }
  if (resume) wake_.Signal();  // it stopped reading for want of room
}

bool BytePump::PeerPresent() {
  MutexLock lock(mu_);
  return peer_present_;
}

bool BytePump::WaitPeerPresent(SteadyClock::time_point deadline) {
  MutexLock lock(mu_);
  while (!peer_present_) {
    if (stopping_ || lock.WaitUntil(changed_, deadline) == std::cv_status::timeout) return false;
  }
  return true;
}

uint64_t BytePump::BytesWritten() {
  MutexLock lock(mu_);
  return written_;
}

uint64_t BytePump::BytesRead() {
  MutexLock lock(mu_);
  return read_;
}

bool BytePump::Stopping() {
  MutexLock lock(mu_);
  return stopping_;
}

void BytePump::SetPeerPresent(bool present) {
  MutexLock lock(mu_);
  peer_present_ = present;
  changed_.notify_all();
}

void BytePump::Loop() {
  SetUpIoThread("ks_byte_pump", kPumpNiceness);
  const int fd = fd_.get();
  bool present = false;
  for (;;) {
    short events = 0;
    uint64_t room = 0;
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      if (in_bytes_ < max_in_bytes_) {
        room = max_in_bytes_ - in_bytes_;
        events |= POLLIN;
      }
      if (!out_.empty()) events |= POLLOUT;
    }
    // While nobody holds the far side the descriptor reports a hang-up on
    // every poll: it is looked at on a timer then.
    pollfd entries[2] = {{wake_.read_fd(), POLLIN, 0}, {present ? fd : -1, events, 0}};
    (void)poll(entries, 2, present ? -1 : kPeerCheckMs);
    if ((entries[0].revents & POLLIN) && wake_.read_fd() >= 0) wake_.Drain();
    if (fd < 0) continue;  // nothing to move: wait for Stop
    const short revents = present ? entries[1].revents : PollNow(fd, events);
    if (revents & POLLNVAL) return;
    const bool now_present = !(revents & (POLLHUP | POLLERR));
    if (now_present != present) {
      present = now_present;
      SetPeerPresent(present);
    }
    // What the far side wrote before it let go is still read after the
    // hang-up; output waits in the descriptor for the next holder.
    if ((revents & POLLIN) && room > 0) ReadOnce(room);
    if (revents & POLLOUT) WriteOnce();
  }
}

void BytePump::ReadOnce(uint64_t room) {
  // Read into one buffer, kept as just the bytes read: a pty hands over a
  // few KiB per read, and a chunk that kept a whole read's capacity would
  // hold many times the bound in memory.
  read_buffer_.resize(kReadBytes);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(room, kReadBytes));
  const ssize_t n = ReadSome(fd_.get(), reinterpret_cast<uint8_t*>(read_buffer_.data()), want);
  if (n <= 0) return;  // nothing now, or the far side let go meanwhile
  std::string chunk(read_buffer_.data(), static_cast<size_t>(n));
  MutexLock lock(mu_);
  in_bytes_ += chunk.size();
  read_ += chunk.size();
  in_.push_back(std::move(chunk));
  changed_.notify_all();
}

void BytePump::WriteOnce() {
  const std::string* front;
  {
    MutexLock lock(mu_);
    if (out_.empty()) return;
    front = &out_.front();
  }
  const ssize_t n = WriteSome(fd_.get(), reinterpret_cast<const uint8_t*>(front->data()) + out_offset_,
                              front->size() - out_offset_);
  if (n <= 0) return;  // no room now; an error shows as a hang-up
  MutexLock lock(mu_);
  out_offset_ += static_cast<uint64_t>(n);
  out_bytes_ -= static_cast<uint64_t>(n);
  written_ += static_cast<uint64_t>(n);
  if (out_offset_ == front->size()) {
    out_.pop_front();
    out_offset_ = 0;
  }
  changed_.notify_all();
}

}  // namespace kelpo_schema::transport
