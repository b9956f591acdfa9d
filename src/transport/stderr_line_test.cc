#include "transport/stderr_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kelpo_schema::transport {
namespace {

constexpr std::string_view kLine = "kelpo-schema: COBS decode failed (3 bytes)\n";

bool IsNonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

std::string ReadAvailable(int fd) {
  std::string out;
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  fcntl(fd, F_SETFL, flags);
  return out;
}

// Fills a blocking descriptor's buffer without making it non-blocking: a
// socket with MSG_DONTWAIT, a pipe through a non-blocking duplicate
// description.
void Fill(int fd, bool socket) {
  const std::string block(4096, 'f');
  if (socket) {
    for (size_t size : {block.size(), size_t{1}}) {
      while (send(fd, block.data(), size, MSG_DONTWAIT) > 0) {
      }
    }
    return;
  }
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int own = open(path, O_WRONLY | O_NONBLOCK);
  ASSERT_GE(own, 0);
  for (size_t size : {block.size(), size_t{1}}) {
    while (write(own, block.data(), size) > 0) {
    }
  }
  close(own);
}

// Every kind of descriptor: a line goes through whole while there is room,
// and the caller's descriptor keeps its blocking mode.
TEST(StderrLineTest, WritesWholeLineToEveryKindOfTarget) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_TRUE(WriteLineWithoutBlocking(p[1], kLine));
  EXPECT_EQ(ReadAvailable(p[0]), kLine);
  EXPECT_FALSE(IsNonblocking(p[1]));
  close(p[0]);
  close(p[1]);

  int s[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  EXPECT_TRUE(WriteLineWithoutBlocking(s[1], kLine));
  EXPECT_EQ(ReadAvailable(s[0]), kLine);
  EXPECT_FALSE(IsNonblocking(s[1]));
  close(s[0]);
  close(s[1]);

  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(WriteLineWithoutBlocking(slave, "raw bytes"));
  EXPECT_FALSE(IsNonblocking(slave));
  // The terminal still has the line after our reopened description closed.
  usleep(10000);
  EXPECT_NE(ReadAvailable(master).find("raw bytes"), std::string::npos);
  close(master);
  close(slave);

  FILE* file = std::tmpfile();
  const int fd = fileno(file);
  EXPECT_TRUE(WriteLineWithoutBlocking(fd, kLine));
  EXPECT_TRUE(WriteLineWithoutBlocking(fd, kLine));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(2 * kLine.size()));  // shared offset kept
  std::fclose(file);
}

// The fault being mended: a full pipe or socket, or a pipe nobody reads any
// more, must cost the line, never the calling thread.
TEST(StderrLineTest, FullOrAbandonedTargetsRefuseTheLineAtOnce) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Fill(p[1], /*socket=*/false);
  EXPECT_FALSE(WriteLineWithoutBlocking(p[1], kLine));
  EXPECT_FALSE(IsNonblocking(p[1]));
  close(p[0]);  // no reader: no SIGPIPE, which would end this test
  EXPECT_FALSE(WriteLineWithoutBlocking(p[1], kLine));
  close(p[1]);

  int s[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  Fill(s[1], /*socket=*/true);
  EXPECT_FALSE(WriteLineWithoutBlocking(s[1], kLine));
  close(s[0]);
  EXPECT_FALSE(WriteLineWithoutBlocking(s[1], kLine));
  close(s[1]);

  EXPECT_FALSE(WriteLineWithoutBlocking(-1, kLine));
}

}  // namespace
}  // namespace kelpo_schema::transport
