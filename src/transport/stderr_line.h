// Writing a diagnostic line to a descriptor that may belong to someone else
// (standard error) without ever blocking the calling thread.
//
// O_NONBLOCK is never set on the descriptor itself: its file description is
// shared with the rest of the process and often with other processes (a
// shell's terminal, a parent's pipe), which would suddenly see EAGAIN.
// Instead, by what the descriptor is:
// - regular file or block device: written directly; writing to them never
//   waits for a reader, and the file's own append mode is kept;
// - socket: send() with MSG_DONTWAIT | MSG_NOSIGNAL, which is non-blocking
//   for this one call only;
// - pipe, FIFO or terminal: reopened through /proc/self/fd as a separate,
//   non-blocking description of the same pipe or terminal, written once and
//   closed again, so nothing is held open after the descriptor is redirected;
// - anything else, or when the reopen fails (no /proc mounted): written
//   only if poll() says there is room now.
// A pipe whose reader is gone costs the line, never a SIGPIPE. Each line is one write() of fewer than PIPE_BUF bytes, so on a pipe it is
// either written whole or not at all.
#ifndef KELPO_TRANSPORT_STDERR_LINE_H_
#define KELPO_TRANSPORT_STDERR_LINE_H_

#include <string_view>

namespace kelpo_schema::transport {

// True when the whole line was written; false when it would have blocked or
// failed. Any thread; keeps no state.
bool WriteLineWithoutBlocking(int fd, std::string_view line);

// The same on standard error (descriptor 2), wherever it points at the time
// of the call.
inline bool WriteStderrLine(std::string_view line) { return WriteLineWithoutBlocking(2, line); }

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_STDERR_LINE_H_
