// Transport queues: the inbox hand-off between a producing thread and a
// batch-taking consumer, and the outbox draining into a pipe per frame and
// coalesced, each beside a plain memcpy of the same bytes in the same run.
//   transport_bench [SECONDS_PER_ROW]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "transport/framed_outbox.h"
#include "transport/framing.h"
#include "transport/link.h"
#include "transport/message_inbox.h"

using namespace kelpo_schema::transport;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Best of five copies, in millions of bytes per second, as the yardstick for the outbox rows.
double MemcpyMBps(size_t bytes) {
  std::vector<uint8_t> src(bytes, 1), dst(bytes);
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    std::memcpy(dst.data(), src.data(), bytes);
    best = std::min(best, Seconds(start));
  }
  // Reading a copied byte checks the result and gives the copy a use, so it is not removed as dead
  // code.
  if (dst[bytes / 2] != 1) std::abort();
  return bytes / best / 1e6;
}

void InboxHandOff(double seconds) {
  WritePolicy policy;
  // Bounds the inbox, so a consumer that falls behind shows up in the dropped count instead of in
  // growing memory.
  policy.max_frames = 4096;
  MessageInbox inbox(policy);
  std::atomic<bool> stop{false};
  uint64_t consumed = 0;
  std::thread consumer([&] {
    while (!stop.load(std::memory_order_relaxed)) consumed += inbox.PopBatch(10, 0).size();
    // One more take after stop is seen, for messages pushed since the loop's last batch; without
    // it they would be missing from the delivered share.
    consumed += inbox.PopBatch(0, 0).size();
  });
  const std::string payload(64, 'p');
  uint64_t produced = 0;
  const auto start = Clock::now();
  while (Seconds(start) < seconds) {
    // The clock is read once per 1024 pushes, which keeps its cost out of the per-message figure.
    for (int i = 0; i < 1024; ++i) {
      Message m;
      m.seq = static_cast<uint32_t>(produced++);
      m.payload = kelpo_schema::wire::Payload(payload);
      inbox.Push(std::move(m));
    }
  }
  // Taken before the join, so the rate is that of pushing; the delivered percentage tells how much
  // of it the consumer received.
  const double took = Seconds(start);
  stop = true;
  consumer.join();
  std::printf("%-30s %12.0f msg/s  delivered %.1f%%  dropped %llu\n", "inbox hand-off, 64 B",
              produced / took, 100.0 * consumed / produced,
              static_cast<unsigned long long>(inbox.Dropped()));
}

void OutboxToPipe(WriteBatching batching, size_t payload_bytes, double seconds) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) std::abort();
  (void)SetNonblocking(p[1]);
  // Asks for a 1 MiB pipe; the result is ignored, so if the request is refused the pipe keeps its
  // previous size.
  fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  std::thread reader([&] {
    std::vector<uint8_t> buf(1 << 16);
    // The body is empty because the bytes are only discarded. Read returns 0 once the write end is
    // closed, which ends the thread.
    while (read(p[0], buf.data(), buf.size()) > 0) {
    }
  });

  WritePolicy policy;
  policy.batching = batching;
  policy.max_frames = 512;
  FramedOutbox outbox(policy, FramedOutbox::SteadyNowUs);
  Message m;
  m.payload = kelpo_schema::wire::Payload(std::string(payload_bytes, 'x'));
  // Encoded once and shared by all the enqueues, so the row measures queueing and writing, not
  // encoding.
  const auto frame = std::make_shared<const std::vector<uint8_t>>(EncodeFramed(m));
  uint64_t written = 0;
  // Counts just the bytes the pipe accepted and hands the result on unchanged, so the outbox sees
  // short, empty and failed writes itself.
  const FramedOutbox::WriteFn write = [&](const uint8_t* data, size_t len) -> int64_t {
    const ssize_t n = WriteSome(p[1], data, len);
    if (n > 0) written += n;
    return n;
  };
  const auto start = Clock::now();
  while (Seconds(start) < seconds) {
    for (int i = 0; i < 64; ++i) outbox.Enqueue(frame, false);
    // Empties the outbox before the next 64 frames go in, which keeps the queue well below its
    // limit of 512. A partly written frame is asked about as well, so none is left half sent.
    while (outbox.QueuedFrames() > 0 || outbox.HasPartialFrame()) {
      if (!outbox.Drain(write)) std::abort();
    }
  }
  const double took = Seconds(start);
  // Closing the write end must come before the join, or the reader would block forever; the read
  // end stays open until the reader is done.
  close(p[1]);
  reader.join();
  close(p[0]);
  const double mbps = written / took / 1e6;
  // Copies as many bytes as the row wrote in one block, so a long row needs two buffers of that
  // size.
  const double memcpy_mbps = MemcpyMBps(written);
  std::printf("%-30s %12.0f MB/s  (%.0f frames/s; memcpy %.0f MB/s, outbox at %.1f%%)\n",
              (std::string("outbox->pipe ") + (batching == WriteBatching::kCoalesce ? "coalesced " : "per frame ") +
               std::to_string(payload_bytes) + " B")
                  .c_str(),
              mbps, written / took / frame->size(), memcpy_mbps, 100 * mbps / memcpy_mbps);
}

}  // namespace

int main(int argc, char** argv) {
  // The duration applies to each row, so the default of one second gives about five seconds of
  // measuring, plus the memcpy runs.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::printf("# %s %.1f\n", argv[0], seconds);
  InboxHandOff(seconds);
  for (size_t payload : {64, 4096}) {
    OutboxToPipe(WriteBatching::kPerFrame, payload, seconds);
    OutboxToPipe(WriteBatching::kCoalesce, payload, seconds);
  }
  return 0;
}
