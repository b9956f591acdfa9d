/*
 * Checks the link functions against real kernel objects: pipes, pseudo-terminals, socket pairs,
 * loopback TCP sockets and files made for the test. One convention runs through the read and write
 * checks: a positive result is a byte count, 0 means nothing can move right now, and -1 means the
 * peer is gone. The opening functions are judged by what the kernel then reports about the
 * descriptor (flags, access mode, lock, address), which the small helpers below ask for. Tests
 * share no state, and each makes the objects it needs.
 */
#include "transport/link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

namespace kelpo_schema::transport {
namespace {

// A failed fcntl returns -1, which has all bits set, so the answers of this helper and the next
// mean something only for an open descriptor.
bool IsNonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool IsCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
// Only EBADF counts as closed. The question is about the number, not the object behind it: once
// another open reuses the number it reads as open again, so ask right after the close.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

const uint8_t* Data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Stops at the first result that is not positive, so "nothing waiting" and "stream ended" look the
// same to the caller. The descriptor must be non-blocking, or the last read would wait for more.
std::string ReadAll(int fd) {
  std::string out;
  uint8_t buf[256];
  for (ssize_t n; (n = ReadSome(fd, buf, sizeof buf)) > 0;) out.append(reinterpret_cast<char*>(buf), n);
  return out;
}

// Tells which port the kernel picked for a socket bound to port 0. The address holds it in network
// byte order, hence ntohs.
uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return ntohs(addr.sin_port);
}

// An ephemeral loopback port that nothing listens on.
uint16_t ClosedPort() {
  // The port has to be read while the listener is open; the closed descriptor could no longer tell
  // it.
  const int fd = OpenTcpListenSocket(0);
  const uint16_t port = LocalPort(fd);
  CloseFd(fd);
  return port;
}

TEST(Link, WriteAndReadOverEveryKindOfDescriptor) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Each case starts by reading while nothing has been written and the writer is still open. A
  // blocking descriptor would hang there, so this end and the pty master are switched over; the
  // ends from MakeFdPair come non-blocking.
  ASSERT_TRUE(SetNonblocking(p[0]));
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  SetRawMode(slave);
  ASSERT_TRUE(SetNonblocking(master));
  const auto [a, b] = MakeFdPair();
  ASSERT_GE(a, 0);

  struct Case {
    const char* name;
    int writer, reader;
  } cases[] = {{"pipe", p[1], p[0]}, {"pty", slave, master}, {"socketpair", a, b}};
  for (const Case& c : cases) {
    uint8_t buf[16];
    EXPECT_EQ(ReadSome(c.reader, buf, sizeof buf), 0) << c.name << ": empty reads 0";
    EXPECT_EQ(WriteSome(c.writer, Data("hello"), 5), 5) << c.name;
    // Bytes written to a pty may reach the other side a little later, so the read waits for them.
    // The 10 s bound turns lost bytes into a failure instead of a hang.
    pollfd pfd = {c.reader, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1) << c.name;
    EXPECT_EQ(ReadAll(c.reader), "hello") << c.name;
  }
  for (int fd : {p[0], p[1], master, slave, a, b}) CloseFd(fd);
}

TEST(Link, EndOfStreamAndClosing) {
  const auto [a, b] = MakeFdPair();
  EXPECT_TRUE(IsNonblocking(a) && IsNonblocking(b));
  EXPECT_TRUE(IsCloseOnExec(a) && IsCloseOnExec(b));
  CloseFd(b);
  EXPECT_FALSE(IsOpen(b));
  uint8_t buf[4];
  EXPECT_EQ(ReadSome(a, buf, sizeof buf), -1);  // peer gone
  EXPECT_EQ(WriteSome(a, Data("x"), 1), -1);    // EPIPE, and no SIGPIPE
  CloseFd(a);
  CloseFd(-1);  // nothing
}

TEST(Link, FullSocketWouldBlock) {
  const auto [a, b] = MakeFdPair();
  const std::string chunk(65536, 'z');
  // Nobody reads b, so a's buffer fills and stays full. The loop would also end on -1; the next
  // check, which expects exactly 0, tells a full socket from a dead one.
  while (WriteSome(a, Data(chunk), chunk.size()) > 0) {
  }
  EXPECT_EQ(WriteSome(a, Data(chunk), chunk.size()), 0);
  EXPECT_EQ(WriteSome(a, Data(chunk), 0), 0);
  CloseFd(a);
  CloseFd(b);
}

TEST(Link, WaitOutputSentEndsAtItsLimitUnderASlowSteadyReader) {
  const auto [a, b] = MakeFdPair();
  const std::string chunk(65536, 'z');
  while (WriteSome(a, Data(chunk), chunk.size()) > 0) {
  }
  std::atomic<bool> done{false};
  // The copy `b = b` is needed because C++17 lambdas cannot capture a structured binding. Until
  // the join below only EXPECT is used: a failed ASSERT would return and destroy a joinable
  // thread, which ends the process.
  std::thread reader([&, b = b] {
    uint8_t buf[512];
    while (!done.load()) {
      (void)ReadSome(b, buf, sizeof buf);  // the queue keeps shrinking, slowly
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // The idle time never runs out while the reader reads; only the limit ends it.
  EXPECT_FALSE(WaitOutputSent(a, /*idle_ms=*/600000, /*limit_ms=*/200));
  // Output still queued shows that the wait ended at its limit and not because everything was
  // sent. At 512 bytes per 10 ms the reader takes only about 10 KiB in 200 ms.
  int queued = 0;
  EXPECT_EQ(ioctl(a, TIOCOUTQ, &queued), 0);
  EXPECT_GT(queued, 0);
  // The reader must be finished before b is closed, or it could read from a number that by then
  // belongs to another descriptor.
  done.store(true);
  reader.join();
  EXPECT_TRUE(WaitOutputSent(b, 600000, 0));  // b sent nothing: true at once
  CloseFd(a);
  CloseFd(b);
}

TEST(Link, OpenSerialFdOnTerminalsFilesAndMissingPaths) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string tty = ttyname(slave);
  const int fd = OpenSerialFd(tty.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(IsNonblocking(fd) && IsCloseOnExec(fd));
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);  // raw
  // The access mode is a value, not a set of flags: O_RDONLY is 0, so it shows only by masking
  // with O_ACCMODE and comparing.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
  CloseFd(fd);

  char path[] = "/tmp/kelpo_link_testXXXXXX";
  // mkstemp writes the chosen name over the X's, so `path` must be a writable array and names the
  // real file from here on.
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  const int file_fd = OpenSerialFd(path);
  EXPECT_GE(file_fd, 0);
  EXPECT_TRUE(IsNonblocking(file_fd));
  EXPECT_EQ(fcntl(file_fd, F_GETFL) & O_ACCMODE, O_RDONLY);  // never written into
  CloseFd(file_fd);
  CloseFd(file);
  unlink(path);

  EXPECT_EQ(OpenSerialFd("/nonexistent/ttyGS9"), -1);
  CloseFd(master);
  CloseFd(slave);
}

// What a path may be: a character device opens read-write, a regular file
// or a FIFO read-only (a replay), and nothing else opens at all.
TEST(Link, OpenSerialLinkOpensOnlyWhatIsALink) {
  const kelpo_schema::testing::TempDir dir;
  const std::string root = dir.path();
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::ofstream(root + "/capture.bin") << "frames";
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((root + "/dir").c_str(), 0700), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/socket", root.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Link targets are resolved from the directory holding the link, so loop-a and loop-b lead to
  // each other for ever and the lookup fails with ELOOP.
  ASSERT_EQ(symlink("loop-b", (root + "/loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", (root + "/loop-b").c_str()), 0);
  // A block device node (as root); the device behind it need not exist, as
  // nothing may ever open it.
  const bool have_block = mknod((root + "/disk").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0;

  // ENOENT and ENOTDIR both count as missing: "capture.bin/tty" asks for a name beneath a regular
  // file. ELOOP does not, and is an error of its own.
  struct Case {
    std::string path;
    OpenFailure failure;
    int access;        // O_RDWR or O_RDONLY when opened
    std::string kind;  // kNotALink
    int error;         // kMissing, kError
  } cases[] = {
      {ttyname(slave), OpenFailure::kNone, O_RDWR, "", 0},
      {"/dev/null", OpenFailure::kNone, O_RDWR, "", 0},
      {root + "/capture.bin", OpenFailure::kNone, O_RDONLY, "", 0},
      {root + "/fifo", OpenFailure::kNone, O_RDONLY, "", 0},
      {root + "/dir", OpenFailure::kNotALink, 0, "a directory", 0},
      {root + "/socket", OpenFailure::kNotALink, 0, "a socket", 0},
      {"", OpenFailure::kNotALink, 0, "", 0},
      {root + "/absent", OpenFailure::kMissing, 0, "", ENOENT},
      {"/nonexistent/ttyGS9", OpenFailure::kMissing, 0, "", ENOENT},
      {root + "/capture.bin/tty", OpenFailure::kMissing, 0, "", ENOTDIR},
      {root + "/loop-a", OpenFailure::kError, 0, "", ELOOP},
  };
  for (const Case& c : cases) {
    // The FIFO has no writer, and a blocking read-only open would wait for one, so that row passes
    // only if the open does not wait.
    const SerialOpen opened = OpenSerialLink(c.path.c_str());
    EXPECT_EQ(opened.failure, c.failure) << c.path;
    if (c.failure == OpenFailure::kNone) {
      ASSERT_GE(opened.fd, 0) << c.path;
      EXPECT_EQ(fcntl(opened.fd, F_GETFL) & O_ACCMODE, c.access) << c.path;
      EXPECT_TRUE(IsNonblocking(opened.fd) && IsCloseOnExec(opened.fd)) << c.path;
      CloseFd(opened.fd);
    } else {
      EXPECT_EQ(opened.fd, -1) << c.path;
      EXPECT_EQ(opened.kind, c.kind) << c.path;
      EXPECT_EQ(opened.error, c.error) << c.path;
    }
  }
  // Where the node could not be made, this part is left out and the test can still pass.
  if (have_block) {
    const SerialOpen disk = OpenSerialLink((root + "/disk").c_str());
    EXPECT_EQ(disk.failure, OpenFailure::kNotALink);
    EXPECT_STREQ(disk.kind, "a block device");
    EXPECT_EQ(disk.fd, -1);
  }
  for (int fd : {listener, master, slave}) CloseFd(fd);
}

// The exclusive flag belongs to the terminal, not to one descriptor, so the test can ask through
// its own `slave` what another open has set.
bool TerminalIsExclusive(int fd) {
  int exclusive = 0;
  EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
  return exclusive != 0;
}

TEST(Link, OpenSerialFdTakesTheDeviceForItself) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const std::string tty = ttyname(slave);
  // Starts as the opposite of what is expected, so the check below proves that a successful open
  // writes it too.
  bool in_use = true;
  const int first = OpenSerialFd(tty.c_str(), &in_use);
  ASSERT_GE(first, 0);
  EXPECT_FALSE(in_use);
  EXPECT_TRUE(TerminalIsExclusive(slave));

  // Refused by the lock even for root, whom TIOCEXCL lets through.
  termios before{}, after{};
  tcgetattr(slave, &before);
  EXPECT_EQ(OpenSerialFd(tty.c_str(), &in_use), -1);
  EXPECT_TRUE(in_use);
  tcgetattr(slave, &after);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "a refused open changed the terminal";

  // Closing gives the device up; the flag goes with it although the test
  // still holds the terminal open.
  CloseFd(first);
  EXPECT_FALSE(TerminalIsExclusive(slave));
  const int second = OpenSerialFd(tty.c_str(), &in_use);
  EXPECT_GE(second, 0);
  EXPECT_FALSE(in_use);
  CloseFd(second);

  // A terminal program that locks the device the same way is respected.
  const int program = open(tty.c_str(), O_RDWR | O_NOCTTY);
  // A flock lock belongs to one open of the file, so two opens within this process conflict just
  // as two programs would. It can be had here only because `second` has been closed.
  ASSERT_EQ(flock(program, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(OpenSerialFd(tty.c_str(), &in_use), -1);
  EXPECT_TRUE(in_use);
  close(program);

  // A missing device is not "in use"; a regular file is shared.
  EXPECT_EQ(OpenSerialFd("/nonexistent/ttyGS9", &in_use), -1);
  // The refusal above left this true, so false here shows that a failed open writes it as well.
  EXPECT_FALSE(in_use);
  char path[] = "/tmp/kelpo_link_testXXXXXX";
  const int file = mkstemp(path);
  const int a = OpenSerialFd(path, &in_use);
  const int b = OpenSerialFd(path, &in_use);
  // `in_use` holds the answer of the second open, made while the first was still held: the one a
  // lock would have refused.
  EXPECT_TRUE(a >= 0 && b >= 0 && !in_use);
  for (int fd : {a, b, file, master, slave}) CloseFd(fd);
  unlink(path);
}

TEST(Link, DialAcceptAndRefusals) {
  const int listener = OpenTcpListenSocket(0);
  ASSERT_GE(listener, 0);
  const uint16_t port = LocalPort(listener);
  for (int timeout_ms : {0, 2000}) {
    // The kernel completes the connection into the listener's queue before anyone accepts it, so
    // one thread can dial first and accept afterwards.
    const int client = DialTcpFd("127.0.0.1", port, timeout_ms);
    ASSERT_GE(client, 0) << timeout_ms;
    EXPECT_TRUE(IsNonblocking(client) && IsCloseOnExec(client));
    const int server = AcceptCloexec(listener);
    ASSERT_GE(server, 0);
    EXPECT_TRUE(IsCloseOnExec(server));
    EXPECT_EQ(WriteSome(client, Data("ping"), 4), 4);
    uint8_t buf[8];
    EXPECT_EQ(read(server, buf, sizeof buf), 4);  // accepted socket blocks
    CloseFd(client);
    CloseFd(server);
  }
  CloseFd(listener);

  const uint16_t closed = ClosedPort();
  EXPECT_EQ(DialTcpFd("127.0.0.1", closed, 2000), -1);
  EXPECT_EQ(DialTcpFd("127.0.0.1", closed, 0), -1);
  EXPECT_EQ(DialTcpFd("localhost", closed, 2000), -1);  // no name lookup
  EXPECT_EQ(OpenTcpListenSocket(0, "not-an-address"), -1);
}

TEST(Link, ListenerIsOnLoopbackUnlessAskedOtherwise) {
  struct Case {
    const char* bind;
    uint32_t want;
  } cases[] = {{nullptr, INADDR_LOOPBACK}, {"127.0.0.1", INADDR_LOOPBACK}, {"0.0.0.0", INADDR_ANY}};
  for (const Case& c : cases) {
    // A null `bind` stands for leaving the argument out, so that row tests the default. The wanted
    // values are in host byte order, hence ntohl below.
    const int fd = c.bind ? OpenTcpListenSocket(0, c.bind) : OpenTcpListenSocket(0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    EXPECT_EQ(ntohl(addr.sin_addr.s_addr), c.want) << (c.bind ? c.bind : "default");
    CloseFd(fd);
  }
}

TEST(Link, UniqueFdClosesOnce) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    UniqueFd owner(p[0]);
    UniqueFd moved = std::move(owner);
    // The moved-from owner must hold -1: both objects are destroyed at the end of this block, and
    // a number kept in both would be closed twice.
    EXPECT_EQ(owner.get(), -1);
    EXPECT_EQ(moved.get(), p[0]);
  }
  EXPECT_FALSE(IsOpen(p[0]));
  CloseFd(p[1]);
}

}  // namespace
}  // namespace kelpo_schema::transport
