// Descriptor utilities: open, configure, read, write and close the POSIX
// descriptors that carry a link (serial devices, TCP sockets, socket pairs).
//
// Conventions: descriptors are plain ints, negative meaning none. Readers and
// writers return a count, 0 for "would block, try later" and -1 for a lost
// link or an error. Nothing here throws, logs or keeps state; every function
// is reentrant. Openers return -1 and leave no descriptor behind on failure.
#ifndef KELPO_TRANSPORT_LINK_H_
#define KELPO_TRANSPORT_LINK_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace kelpo_schema::transport {

// True if O_NONBLOCK is now set on `fd`.
[[nodiscard]] bool SetNonblocking(int fd);

// One write attempt (retried only on EINTR), never raising SIGPIPE. Bytes
// written, 0 when the descriptor cannot take data now, -1 on error.
ssize_t WriteSome(int fd, const uint8_t* data, size_t len);

// One read. Bytes read, 0 when nothing is available now, -1 on end of stream
// or error: a caller treats -1 as the loss of the link.
ssize_t ReadSome(int fd, uint8_t* buf, size_t cap);

// Discards untransmitted terminal output, clears a terminal's exclusive-use
// flag, then closes. Negative fd: nothing.
void CloseFd(int fd);
// Waits, in steps of 10 ms, until the driver under `fd` has sent all it took
// (TIOCOUTQ, which is SIOCOUTQ on sockets, reads 0), until that count has not
// fallen for `idle_ms`, or until `limit_ms` have passed however it falls.
// True when nothing is left, or when the descriptor cannot tell (a pipe, a
// file).
bool WaitOutputSent(int fd, int idle_ms, int limit_ms);
// Closes without discarding what the driver still holds; clears the
// exclusive-use flag as CloseFd does. Negative fd: nothing.
void CloseFdKeepingOutput(int fd);

// cfmakeraw on a terminal; anything else is left alone.
void SetRawMode(int fd);

// What a device path turned out to be when it was opened.
enum class OpenFailure {
  kNone,      // opened
  kMissing,   // nothing by that name (yet)
  kInUse,     // another program holds the device (its lock or TIOCEXCL)
  kNotALink,  // a directory, a block device, a socket, an empty path: never opened
  kError,     // anything else: `error` says what
};

struct SerialOpen {
  int fd = -1;
  OpenFailure failure = OpenFailure::kNone;
  int error = 0;           // errno of the failed call (kMissing, kInUse, kError)
  const char* kind = "";   // kNotALink: "a directory", "a block device", ...; "" for an empty path
};

// Opens the link at `path`, raw, non-blocking and close-on-exec, by what the
// path names when it is opened:
// - a character device (a tty, or anything a driver offers as a stream)
//   read-write, taken for exclusive use the way serial tools do it:
//   flock(LOCK_EX | LOCK_NB), and TIOCEXCL on a terminal, so a second opener
//   or a well-behaved terminal program is refused (kInUse). Closing the
//   descriptor (CloseFd) gives it up.
// - a regular file or a FIFO read-only and shared: a replay (a capture, or
//   frames fed by a writer), into which nothing is ever written.
// - anything else is not a link and is not opened at all: a block device
//   (writing frames into a disk would destroy it), a directory, a socket.
// The type is decided on the file itself, looked at through O_PATH before any
// driver's open runs, so neither the first look nor a path swapped in between
// can open a block device. O_NONBLOCK is an open flag so that a terminal
// waiting for carrier can never block the caller.
SerialOpen OpenSerialLink(const char* path);

// OpenSerialLink's descriptor, or -1; `*in_use` (if given) tells whether the
// device was refused because someone else holds it.
int OpenSerialFd(const char* path, bool* in_use = nullptr);

// A connected, non-blocking, close-on-exec TCP socket to a dotted-quad IPv4
// `host` (no name lookup), or -1. timeout_ms <= 0 connects without a limit.
int DialTcpFd(const char* host, uint16_t port, int timeout_ms);

// A connected, non-blocking, close-on-exec socket pair; (-1, -1) on failure.
std::pair<int, int> MakeFdPair();

// A blocking listening TCP socket bound to `bind_address` (a dotted-quad;
// loopback unless the caller asks for more, e.g. "0.0.0.0"), or -1.
int OpenTcpListenSocket(uint16_t port, const char* bind_address = "127.0.0.1");

// accept() with close-on-exec and no SIGPIPE on the new socket; -1 on failure.
int AcceptCloexec(int listen_fd);

// True when `path` now opens a file other than the one open as `fd`; false
// when it is the same file or when `path` does not resolve at all.
bool NamesAnotherFile(int fd, const char* path);

// Names the calling thread for debuggers and top; best effort.
void SetCurrentThreadName(const char* name);

// Readies the calling thread to move bytes on descriptors, best effort: names
// it, blocks SIGPIPE in it (a pipe or tty peer that went away is then a write
// error, not a signal that kills the process; sockets already write with
// MSG_NOSIGNAL) and lowers its priority to `niceness`.
void SetUpIoThread(const char* name, int niceness);

// Owns one descriptor and closes it with CloseFd. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) { CloseFd(std::exchange(fd_, fd)); }

 private:
  int fd_ = -1;
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_LINK_H_
