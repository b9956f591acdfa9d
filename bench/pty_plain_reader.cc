// The ceiling for reading a pty: a plain blocking read loop, no queues, no
// Python. Throughput mode counts delimiters; latency mode also decodes each
// frame's timestamp (the writer stamps CLOCK_MONOTONIC) to time its wake-ups.
//   pty_plain_reader PATH FRAMES throughput|latency
//   -> "<seconds> <cpu seconds> <bytes> [<p50 ns> <p99 ns>]"
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/framing.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const int fd = open(argv[1], O_RDWR | O_NOCTTY);
  if (fd < 0) return 1;
  termios tio;
  tcgetattr(fd, &tio);
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);
  const size_t frames = std::strtoul(argv[2], nullptr, 10);
  const bool latency = std::strcmp(argv[3], "latency") == 0;
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<uint8_t> buf(1 << 16), pending;
  std::vector<long long> delays;
  size_t seen = 0, bytes = 0;
  auto start = std::chrono::steady_clock::now();
  bool started = false;
  while (seen < frames) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (!started) {
      start = std::chrono::steady_clock::now();
      started = true;
    }
    bytes += static_cast<size_t>(n);
    if (latency) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long long now_ns = now.tv_sec * 1000000000LL + now.tv_nsec;
      pending.insert(pending.end(), buf.begin(), buf.begin() + n);
      for (const auto& m : kelpo_schema::transport::ExtractFrames(pending)) {
        delays.push_back(now_ns - (m.timestamp.seconds * 1000000000LL + m.timestamp.nanos));
        ++seen;
      }
    } else {
      seen += static_cast<size_t>(std::count(buf.begin(), buf.begin() + n, 0));
    }
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  const double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  std::printf("%.6f %.6f %zu", took, cpu, bytes);
  if (latency && !delays.empty()) {
    std::sort(delays.begin(), delays.end());
    std::printf(" %lld %lld", delays[delays.size() / 2], delays[delays.size() * 99 / 100]);
  }
  std::printf("\n");
  return 0;
}
