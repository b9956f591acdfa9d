// Two directions over a socket pair and over a pty pair: an endpoint sending
// to a plain reader, and a plain writer feeding an endpoint, beside a plain
// C++ writer and reader moving the same bytes over the same kind of
// descriptor in the same run.
//   endpoint_bench [FRAMES_PER_ROW]
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "thread_cpu.h"
#include "transport/framed_fd.h"
#include "transport/framing.h"
#include "transport/link.h"

using namespace kelpo_schema::transport;
using Clock = std::chrono::steady_clock;

namespace {

// One hour in nanoseconds, passed to each endpoint as its last constructor argument. The LL suffix
// makes the product 64-bit, since 3.6e12 does not fit a 32-bit int.
constexpr long long kNoStall = 3600LL * 1000000000;

// The plain rows close both descriptors themselves; the endpoint rows call CloseFd on peer_side
// alone, after stopping the endpoint.
struct Pair {
  int endpoint_side;
  int peer_side;
};

// Any kind but "socketpair" gives a pty, so a misspelt name on the command line still runs, as pty
// rows under that name.
Pair MakePair(const std::string& kind) {
  if (kind == "socketpair") {
    const auto [a, b] = MakeFdPair();
    return {a, b};
  }
  int master, slave;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
  // Raw mode on both ends turns off echo, line buffering and newline translation, which would
  // otherwise alter binary frames on their way through the terminal layer.
  SetRawMode(master);
  SetRawMode(slave);
  (void)SetNonblocking(master);
  (void)SetNonblocking(slave);
  return {slave, master};  // the endpoint opens the tty, as on a gadget
}

// User plus system seconds of all the process's threads. The endpoint rows take the difference
// over a run and subtract the peer thread's own time.
double ProcessCpu() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// The poll result is ignored because callers retry their read or write whatever it was; the 100 ms
// limit bounds a single wait.
void WaitFor(int fd, short events) {
  pollfd pfd = {fd, events, 0};
  poll(&pfd, 1, 100);
}

// Reads until `frames` delimiters have been seen; returns bytes read.
size_t ReadFrames(int fd, size_t frames, size_t chunk, double* cpu) {
  const double start = ThreadCpuNs() / 1e9;
  std::vector<uint8_t> buf(chunk);
  size_t seen = 0, bytes = 0;
  while (seen < frames) {
    // Zero means nothing is ready on the non-blocking descriptor, so the loop waits and retries; a
    // negative result ends it.
    const ssize_t n = ReadSome(fd, buf.data(), buf.size());
    if (n < 0) break;
    if (n == 0) {
      WaitFor(fd, POLLIN);
      continue;
    }
    bytes += static_cast<size_t>(n);
    // COBS leaves no zero byte inside a frame, so counting zeros counts finished frames without
    // decoding, however the reads happen to cut them.
    for (ssize_t i = 0; i < n; ++i) seen += buf[i] == 0;
  }
  *cpu = ThreadCpuNs() / 1e9 - start;
  return bytes;
}

void WriteStream(int fd, const std::vector<uint8_t>& stream, size_t chunk, double* cpu) {
  const double start = ThreadCpuNs() / 1e9;
  for (size_t at = 0; at < stream.size();) {
    const ssize_t n = WriteSome(fd, stream.data() + at, std::min(chunk, stream.size() - at));
    if (n < 0) break;
    if (n == 0) WaitFor(fd, POLLOUT);
    // Advances by what was accepted, so a short write resumes mid-chunk; after a wait n is 0 and
    // the same position is tried again.
    at += static_cast<size_t>(n);
  }
  *cpu = ThreadCpuNs() / 1e9 - start;
}

Message MakeMessage(size_t payload_bytes) {
  Message m;
  m.stream_id = 3;
  m.timestamp = {1765789200, 1};
  std::string payload(payload_bytes, '\0');
  // The step of 7 is odd, so each 256 bytes run through all byte values: 1, 8, 15 and so on. The
  // first zero falls at i = 73 (73 * 7 + 1 = 512), so a 64-byte payload has none while a 4096-byte
  // one has 16 for COBS to replace.
  for (size_t i = 0; i < payload_bytes; ++i) payload[i] = static_cast<char>(i * 7 + 1);
  m.payload = kelpo_schema::wire::Payload(std::move(payload));
  return m;
}

// Counts are held as doubles so that the rates divide without integer truncation; seconds is wall
// time and cpu is CPU seconds.
struct Row {
  double seconds, bytes, frames, cpu;
};

// The fastest of three runs: this machine's neighbours make single runs noisy.
template <typename Run>
Row Best(Run run) {
  Row best = run();
  for (int i = 0; i < 2; ++i) {
    const Row r = run();
    // The whole row is replaced, so the CPU figure stays with the run whose time is shown.
    if (r.seconds < best.seconds) best = r;
  }
  return best;
}

// The CPU column is seconds per million frames: 0.1 s over 200000 frames prints 0.50. The
// percentage compares byte rates, so a plain row passed as its own baseline prints 100%.
void Print(const char* what, const std::string& kind, size_t payload, const Row& r, const Row& plain,
           const char* extra = "") {
  std::printf("%-16s %-10s %5zu %11.0f %9.1f %14.2f %9.1f %6.0f%%  %s\n", what, kind.c_str(), payload,
              r.frames / r.seconds, r.bytes / r.seconds / 1e6, r.cpu / r.frames * 1e6,
              plain.bytes / plain.seconds / 1e6, 100.0 * (r.bytes / r.seconds) / (plain.bytes / plain.seconds),
              extra);
}

// The ceiling: a plain writer and reader moving the same stream over the
// same kind of descriptor in the pieces the endpoint's side uses: outward
// the endpoint writes whole batches and its peer reads 64 KiB; inward the
// peer writes 4 KiB and the endpoint reads 4 KiB.
Row Plain(const std::string& kind, const std::vector<uint8_t>& stream, size_t frames, bool outward) {
  const Pair p = MakePair(kind);
  // Outward is from the endpoint's descriptor to its peer's, which on a pty means from slave to
  // master.
  const int from = outward ? p.endpoint_side : p.peer_side;
  const int to = outward ? p.peer_side : p.endpoint_side;
  const size_t write_chunk = outward ? 1 << 16 : 4096;
  const size_t read_chunk = outward ? 1 << 16 : 4096;
  double reader_cpu = 0, writer_cpu = 0;
  const auto start = Clock::now();
  std::thread writer([&] { WriteStream(from, stream, write_chunk, &writer_cpu); });
  const size_t bytes = ReadFrames(to, frames, read_chunk, &reader_cpu);
  // Taken when the last delimiter has been read, before the join, so the writer's shutdown is not
  // timed.
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  // The join must come before the closes, as the writer uses its descriptor until it returns, and
  // before writer_cpu is read.
  writer.join();
  CloseFd(p.endpoint_side);
  CloseFd(p.peer_side);
  return {took, double(bytes), double(frames), reader_cpu + writer_cpu};
}

Row EndpointSends(const std::string& kind, size_t payload, size_t frames, double* wakes_per_send,
                  uint64_t* dropped) {
  const Pair p = MakePair(kind);
  WritePolicy policy;
  FramedFdEndpoint endpoint(p.endpoint_side, policy, kNoStall);
  endpoint.Start(nullptr, nullptr);
  // Shared by both threads: the peer adds the delimiters it sees, and the sending loop reads the
  // count to hold itself back.
  std::atomic<size_t> received{0};
  double peer_cpu = 0;
  size_t bytes = 0;
  const Message prototype = MakeMessage(payload);
  const double cpu_start = ProcessCpu();
  const auto start = Clock::now();
  // bytes and peer_cpu are plain variables written by this thread; they may be read only after the
  // join.
  std::thread peer([&] {
    const double t0 = ThreadCpuNs() / 1e9;
    std::vector<uint8_t> buf(1 << 16);
    while (received.load() < frames) {
      const ssize_t n = ReadSome(p.peer_side, buf.data(), buf.size());
      if (n < 0) break;
      if (n == 0) {
        WaitFor(p.peer_side, POLLIN);
        continue;
      }
      bytes += static_cast<size_t>(n);
      size_t seen = 0;
      for (ssize_t i = 0; i < n; ++i) seen += buf[i] == 0;
      received += seen;
    }
    peer_cpu = ThreadCpuNs() / 1e9 - t0;
  });
  // A sender that respects back-pressure: at most 256 frames ahead of the
  // reader, well inside the priority lane's 512.
  for (size_t i = 0; i < frames; ++i) {
    while (i - received.load(std::memory_order_relaxed) > 256) std::this_thread::yield();
    Message m = prototype;  // shares the payload; encoded afresh by Send
    m.framed_cache.reset();
    m.seq = static_cast<uint32_t>(i);
    endpoint.Send(m);
  }
  // The peer leaves its loop once it has counted all the frames, so the time taken next covers
  // delivery and not just queueing.
  peer.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  // What remains is the endpoint's work plus this sending loop, including its yields while it
  // waits for the reader.
  const double cpu = ProcessCpu() - cpu_start - peer_cpu;
  *wakes_per_send = double(endpoint.WakeWrites()) / frames;
  *dropped = endpoint.lanes().OutboxDropped();
  endpoint.Stop();
  CloseFd(p.peer_side);
  return {took, double(bytes), double(frames), cpu};
}

Row EndpointReceives(const std::string& kind, const std::vector<uint8_t>& stream, size_t frames) {
  const Pair p = MakePair(kind);
  WritePolicy policy;
  FramedFdEndpoint endpoint(p.endpoint_side, policy, kNoStall);
  std::atomic<size_t> received{0};
  // Started before the clocks, so set-up is not timed. Relaxed order is enough because the
  // callback publishes nothing but a count.
  endpoint.Start([&](Message, Endpoint*) { received.fetch_add(1, std::memory_order_relaxed); }, nullptr);
  double writer_cpu = 0;
  const double cpu_start = ProcessCpu();
  const auto start = Clock::now();
  std::thread writer([&] { WriteStream(p.peer_side, stream, 4096, &writer_cpu); });
  while (received.load() < frames) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // The loop above looks every 200 microseconds, so this can run past the last message by about
  // that much.
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  const double cpu = ProcessCpu() - cpu_start - writer_cpu;
  endpoint.Stop();
  CloseFd(p.peer_side);
  // The callback sees messages, not wire bytes, so the byte figure is the length of the stream fed
  // in.
  return {took, double(stream.size()), double(frames), cpu};
}

}  // namespace

// An optional second argument limits the run to one kind of link; without it both are measured.
int main(int argc, char** argv) {
  const std::vector<std::string> KINDS = argc > 2 ? std::vector<std::string>{argv[2]} : std::vector<std::string>{"socketpair", "pty"};
  const size_t frames_arg = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  std::printf("# %s %zu\n", argv[0], frames_arg);
  std::printf("%-16s %-10s %5s %11s %9s %14s %9s %7s  %s\n", "direction", "link", "bytes", "frames/s",
              "MB/s", "cpu s/Mframe", "plain MB/s", "of plain", "");
  for (const std::string& kind : KINDS) {
    for (const size_t payload : {64, 4096}) {
      // Large payloads get a tenth of the frames, 20000 for the default 200000, to keep the
      // stream's size and the run time in check.
      const size_t frames = payload >= 4096 ? frames_arg / 10 : frames_arg;
      const Message m = MakeMessage(payload);
      // Encoded once and repeated, so all frames in the stream share one sequence number and
      // encoding stays out of the plain and receiving rows.
      const std::vector<uint8_t> one = EncodeFramed(m);
      std::vector<uint8_t> stream;
      stream.reserve(one.size() * frames);
      for (size_t i = 0; i < frames; ++i) stream.insert(stream.end(), one.begin(), one.end());

      const Row plain_out = Best([&] { return Plain(kind, stream, frames, /*outward=*/true); });
      double wakes = 0;
      uint64_t dropped = 0;
      const Row sends = Best([&] { return EndpointSends(kind, payload, frames, &wakes, &dropped); });
      char extra[96];
      std::snprintf(extra, sizeof extra, "wake-ups/send %.4f, dropped %llu", wakes,
                    static_cast<unsigned long long>(dropped));
      Print("endpoint sends", kind, payload, sends, plain_out, extra);
      Print("plain out", kind, payload, plain_out, plain_out);
      // The inward baseline is measured separately because its 4 KiB pieces cost more calls than
      // the outward 64 KiB ones.
      const Row plain_in = Best([&] { return Plain(kind, stream, frames, /*outward=*/false); });
      const Row receives = Best([&] { return EndpointReceives(kind, stream, frames); });
      Print("endpoint reads", kind, payload, receives, plain_in);
      Print("plain in", kind, payload, plain_in, plain_in);
    }
  }
  return 0;
}
