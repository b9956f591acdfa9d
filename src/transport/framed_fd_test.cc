#include "transport/framed_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "testing/collector.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"
#include "transport/framing.h"
#include "transport/message_inbox.h"

namespace kelpo_schema::transport {
namespace {

using kelpo_schema::testing::Collector;
using kelpo_schema::testing::kPatience;
using kelpo_schema::testing::Peer;
using kelpo_schema::testing::RecordingLog;
using std::chrono::milliseconds;
using wire::Payload;

constexpr long long kNoStall = 3600LL * 1000000000;  // an hour: never in a test

Message Make(uint32_t stream_id, uint32_t seq, size_t payload_bytes = 8, bool bulk = false) {
  Message m;
  m.stream_id = stream_id;
  m.seq = seq;
  m.timestamp = {1, 2};
  std::string payload(payload_bytes, '\0');
  for (size_t i = 0; i < payload_bytes; ++i) payload[i] = static_cast<char>(seq + i);
  m.payload = Payload(std::move(payload));
  m.bulk = bulk;
  return m;
}

void WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else {
      pollfd pfd = {fd, POLLOUT, 0};
      poll(&pfd, 1, 100);
    }
  }
}

std::vector<uint8_t> Framed(const Message& m) { return EncodeFramed(m); }

// Is any thread of this process named "ks_ep_io"?
bool IoThreadRunning() {
  DIR* dir = opendir("/proc/self/task");
  bool found = false;
  while (dirent* e = readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "ks_ep_io") found = true;
  }
  closedir(dir);
  return found;
}

template <typename Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Exposes what tests need to look at.
class TestEndpoint : public FramedFdEndpoint {
 public:
  using FramedFdEndpoint::FramedFdEndpoint;
  using FramedFdEndpoint::LinkOpen;
};

struct SocketPair {
  SocketPair() { std::tie(ours, theirs) = MakeFdPair(); }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  ~SocketPair() {
    CloseFd(ours);
    CloseFd(theirs);
  }
  // Hands our end to an endpoint, which will close it.
  int Give() { return std::exchange(ours, -1); }
  // Makes the sending side hold little, so large frames are written in many
  // pieces and a peer that stops reading stalls the link quickly.
  void Narrow() {
    const int small = 4096;
    setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(theirs, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  int ours, theirs;
};

// Two links that an opener hands out in turn; it fails after that.
struct ScriptedLinks {
  explicit ScriptedLinks(bool narrow = false) {
    if (narrow) {
      for (SocketPair& link : links) link.Narrow();
    }
  }
  FramedFdEndpoint::Opener Opener() {
    return [this] {
      const int i = opened.fetch_add(1);
      return i < 2 ? links[i].Give() : -1;
    };
  }
  SocketPair links[2];
  std::atomic<int> opened{0};
};

WritePolicy BulkPolicy() { return WritePolicy::DropOldest(4096); }

// A started endpoint on a socket pair that delivers into `collector` and
// logs into `recorded`. The collector outlives the endpoint's thread.
struct StartedOnSocketPair {
  StartedOnSocketPair() { endpoint.Start(collector.Handler(), nullptr); }
  SocketPair link;
  RecordingLog recorded;
  Collector collector;
  TestEndpoint endpoint{link.Give(), BulkPolicy(), kNoStall, recorded.log()};
};

TEST(FramedFdEndpoint, MessagesFlowBothWays) {
  StartedOnSocketPair started;
  auto& [link, recorded, collector, endpoint] = started;

  // Several frames in one write, one split across writes, a corrupt chunk.
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < 3; ++i) {
    const auto f = Framed(Make(1, i));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  const std::vector<uint8_t> junk = {0x05, 0x11, 0x22, 0x00};
  stream.insert(stream.end(), junk.begin(), junk.end());
  const auto big = Framed(Make(2, 3, 3000));
  WriteAll(link.theirs, stream);
  WriteAll(link.theirs, std::vector<uint8_t>(big.begin(), big.begin() + 1000));
  std::this_thread::sleep_for(milliseconds(20));
  WriteAll(link.theirs, std::vector<uint8_t>(big.begin() + 1000, big.end()));
  const auto got = collector.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].seq, i);
  EXPECT_EQ(got[3].payload.str(), Make(2, 3, 3000).payload.str());
  EXPECT_EQ(recorded.Text(), "kelpo-schema: COBS decode failed (3 bytes)\n");
  const EndpointStats in = endpoint.Stats();
  EXPECT_EQ(in.frames_in, 4u);
  EXPECT_EQ(in.bytes_in, stream.size() + big.size());
  EXPECT_EQ(in.bad_cobs, 1u);
  EXPECT_EQ(in.bad_frame + in.bad_header + in.overflow_bytes, 0u);
  EXPECT_TRUE(in.connected);
  EXPECT_EQ(in.opens, 1u);

  for (uint32_t i = 0; i < 50; ++i) endpoint.Send(Make(9, i, 100 + i));
  Peer peer(link.theirs);
  const auto sent = peer.ReadMessages(50);
  ASSERT_EQ(sent.size(), 50u);
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(sent[i].payload.str(), Make(9, i, 100 + i).payload.str());
  endpoint.Stop();
}

// Records each batch handed over, and when the close report came.
class BatchLog {
 public:
  FramedFdEndpoint::BatchHandler Handler() {
    return [this](std::vector<Message>& batch, Endpoint*) {
      std::vector<uint32_t> seqs;
      for (const Message& m : batch) seqs.push_back(m.seq);
      MutexLock lock(mutex_);
      batches_.push_back(std::move(seqs));
    };
  }
  FramedFdEndpoint::CloseHandler OnClosed() {
    return [this](Endpoint*) {
      MutexLock lock(mutex_);
      closed_after_batches_ = static_cast<int>(batches_.size());
    };
  }
  size_t Messages() {
    MutexLock lock(mutex_);
    size_t n = 0;
    for (const auto& b : batches_) n += b.size();
    return n;
  }
  std::vector<std::vector<uint32_t>> Batches() {
    MutexLock lock(mutex_);
    return batches_;
  }
  int ClosedAfterBatches() {
    MutexLock lock(mutex_);
    return closed_after_batches_;
  }

 private:
  Mutex mutex_;
  std::vector<std::vector<uint32_t>> batches_ KELPO_GUARDED_BY(mutex_);
  int closed_after_batches_ KELPO_GUARDED_BY(mutex_) = -1;
};

std::vector<uint8_t> FramedRun(uint32_t count, size_t payload_bytes) {
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < count; ++i) {
    const auto f = Framed(Make(1, i, payload_bytes));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  return stream;
}

std::vector<uint32_t> Flatten(const std::vector<std::vector<uint32_t>>& batches) {
  std::vector<uint32_t> all;
  for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
  return all;
}

std::vector<uint32_t> Iota(uint32_t count) {
  std::vector<uint32_t> seqs(count);
  for (uint32_t i = 0; i < count; ++i) seqs[i] = i;
  return seqs;
}

// Frames read before the peer hung up are delivered, and before the report.
TEST(FramedFdEndpoint, FramesBeforeEndOfFileArriveBeforeTheCloseReport) {
  SocketPair link;
  WriteAll(link.theirs, FramedRun(5, 8));
  CloseFd(std::exchange(link.theirs, -1));
  TestEndpoint endpoint(link.Give(), BulkPolicy(), kNoStall);
  BatchLog log;
  endpoint.StartBatched(log.Handler(), log.OnClosed());
  ASSERT_TRUE(Eventually([&] { return log.ClosedAfterBatches() >= 0; }));
  endpoint.Stop();
  EXPECT_EQ(Flatten(log.Batches()), Iota(5));
  EXPECT_EQ(log.ClosedAfterBatches(), static_cast<int>(log.Batches().size()));
}

// A recorder's copy: every byte as it came, junk and corrupt frames
// included, each read stamped with the host's wall-clock time; nothing is
// decoded, so nothing counts as a frame or as dropped.
TEST(FramedFdEndpoint, RawChunksAreTheStreamAsReadWithWallClockTimes) {
  std::vector<uint8_t> stream = FramedRun(200, 40);
  stream[100] ^= 0x5a;  // a corrupt frame, kept as it is
  const std::vector<uint8_t> junk = {0x07, 0x00, 0x00, 0xff, 0x13};
  stream.insert(stream.begin() + 500, junk.begin(), junk.end());

  SocketPair link;
  TestEndpoint endpoint(link.Give(), BulkPolicy(), kNoStall);
  Mutex mutex;
  std::string seen;
  std::vector<int64_t> times_ns;
  const auto wall_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before_ns = wall_ns();
  endpoint.StartBatched(
      [&](std::vector<Message>& batch, Endpoint*) {
        MutexLock lock(mutex);
        for (const Message& m : batch) {
          seen += m.payload.str();
          times_ns.push_back(wire::ToNanoseconds(m.timestamp));
        }
      },
      nullptr, FramedFdEndpoint::Receive::kRawChunks);
  WriteAll(link.theirs, stream);
  ASSERT_TRUE(Eventually([&] {
    MutexLock lock(mutex);
    return seen.size() == stream.size();
  }));
  endpoint.Stop();
  const int64_t after_ns = wall_ns();

  MutexLock lock(mutex);
  EXPECT_EQ(seen, std::string(stream.begin(), stream.end()));
  ASSERT_FALSE(times_ns.empty());
  for (size_t i = 0; i < times_ns.size(); ++i) {
    EXPECT_GE(times_ns[i], before_ns);
    EXPECT_LE(times_ns[i], after_ns);
    if (i > 0) {
      EXPECT_GE(times_ns[i], times_ns[i - 1]);
    }
  }
  const EndpointStats stats = endpoint.Stats();
  EXPECT_EQ(stats.bytes_in, stream.size());
  EXPECT_EQ(stats.frames_in, 0u);
  EXPECT_EQ(stats.bad_frame + stats.bad_cobs + stats.bad_header, 0u);
}

TEST(FramedFdEndpoint, AFloodOfBadChunksCostsTenLinesAndOneSummaryInItsOwnLog) {
  StartedOnSocketPair started;
  auto& [link, recorded, collector, endpoint] = started;
  std::vector<uint8_t> stream;
  for (int i = 0; i < 500; ++i) stream.insert(stream.end(), {0x05, 0x11, 0x22, 0x00});
  const auto good = Framed(Make(1, 7));
  stream.insert(stream.end(), good.begin(), good.end());
  WriteAll(link.theirs, stream);
  ASSERT_EQ(collector.WaitFor(1).size(), 1u);
  // The summary comes from the loop's own tick once the interval is over,
  // with nothing more arriving.
  const std::string summary = "kelpo-schema: 490 diagnostics suppressed\n";
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (recorded.Lines().empty() || recorded.Lines().back() != summary) {
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  endpoint.Stop();
  std::vector<std::string> want(10, "kelpo-schema: COBS decode failed (3 bytes)\n");
  want.push_back(summary);
  EXPECT_EQ(recorded.Lines(), want);
  EXPECT_EQ(recorded.log().Suppressed(), 490u);
}

TEST(FramedFdEndpoint, WithoutALinkTheThreadIdles) {
  TestEndpoint endpoint(-1, BulkPolicy(), kNoStall);
  EXPECT_FALSE(endpoint.LinkOpen());
  endpoint.Stop();  // before Start: harmless
  endpoint.Start(nullptr, nullptr);
  endpoint.Send(Make(1, 1));
  endpoint.Stop();
  endpoint.Stop();
}

TEST(FramedFdEndpoint, FailingOpenerIsRetriedAtOnceThenAtTheInterval) {
  int calls = 0;
  TestEndpoint endpoint([&] { return ++calls, -1; }, BulkPolicy(), 500, kNoStall);
  EXPECT_EQ(calls, 1);  // the constructor's attempt
  endpoint.Tick(1000);
  EXPECT_EQ(calls, 2);  // the first Tick retries at once
  endpoint.Tick(1499);
  EXPECT_EQ(calls, 2);
  endpoint.Tick(1500);
  EXPECT_EQ(calls, 3);
  endpoint.Tick(1999);
  EXPECT_EQ(calls, 3);
}

TEST(FramedFdEndpoint, EndOfFileWithAnOpenerReopens) {
  ScriptedLinks scripted;
  auto& links = scripted.links;
  auto& opened = scripted.opened;  // not a structured binding: lambdas capture it
  TestEndpoint endpoint(scripted.Opener(), BulkPolicy(), 1000000000, kNoStall);
  Collector collector;
  std::atomic<int> closed{0};
  endpoint.Start(collector.Handler(), [&](Endpoint*) { ++closed; });

  WriteAll(links[0].theirs, Framed(Make(1, 1)));
  ASSERT_EQ(collector.WaitFor(1).size(), 1u);
  CloseFd(std::exchange(links[0].theirs, -1));  // end of file on the link
  ASSERT_TRUE(Eventually([&] { return opened.load() == 2; }));
  WriteAll(links[1].theirs, Framed(Make(1, 2)));
  ASSERT_EQ(collector.WaitFor(2).size(), 2u);
  endpoint.Stop();
  EXPECT_EQ(closed.load(), 0);
}

TEST(FramedFdEndpoint, EndOfFileWithoutOpenerReportsOnceAndEndsTheThread) {
  SocketPair link;
  TestEndpoint endpoint(link.Give(), BulkPolicy(), kNoStall);
  std::atomic<int> closed{0};
  endpoint.Start(nullptr, [&](Endpoint*) { ++closed; });
  ASSERT_TRUE(Eventually([] { return IoThreadRunning(); }));
  CloseFd(std::exchange(link.theirs, -1));
  ASSERT_TRUE(Eventually([&] { return closed.load() == 1; }));
  EXPECT_TRUE(Eventually([] { return !IoThreadRunning(); }));
  endpoint.Stop();
  endpoint.Start(nullptr, [&](Endpoint*) { ++closed; });  // still dead, no new report
  endpoint.Stop();
  EXPECT_EQ(closed.load(), 1);
}

TEST(FramedFdEndpoint, WriteErrorWithoutOpenerReportsOnceAndKeepsRunning) {
  SocketPair link;
  TestEndpoint endpoint(link.Give(), BulkPolicy(), kNoStall);
  std::atomic<int> closed{0};
  endpoint.Start(nullptr, [&](Endpoint*) { ++closed; });
  // The peer stops receiving but keeps its end open: our writes fail with
  // EPIPE while reading sees nothing wrong.
  ASSERT_EQ(shutdown(link.theirs, SHUT_RD), 0);
  endpoint.Send(Make(1, 1));
  ASSERT_TRUE(Eventually([&] { return closed.load() == 1; }));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(IoThreadRunning());
  endpoint.Send(Make(1, 2));
  endpoint.Stop();
  EXPECT_EQ(closed.load(), 1);
  EXPECT_FALSE(IoThreadRunning());
}

TEST(FramedFdEndpoint, APipeWithoutReaderIsAWriteErrorNotASignal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  CloseFd(p[0]);
  TestEndpoint endpoint(p[1], BulkPolicy(), kNoStall);
  endpoint.Send(Make(1, 1));  // queued: the first pass writes before it reads
  std::atomic<int> closed{0};
  endpoint.Start(nullptr, [&](Endpoint*) { ++closed; });
  ASSERT_TRUE(Eventually([&] { return closed.load() == 1; }));
  endpoint.Stop();
}

TEST(FramedFdEndpoint, ARegularFileIsReadOnceAndNeverWritten) {
  char path[] = "/tmp/kelpo_capture_testXXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  std::vector<uint8_t> capture;
  for (uint32_t i = 0; i < 3; ++i) {
    const auto f = Framed(Make(1, i));
    capture.insert(capture.end(), f.begin(), f.end());
  }
  WriteAll(file, capture);
  CloseFd(file);

  std::atomic<int> opened{0};
  TestEndpoint endpoint(
      [&] {
        ++opened;
        return OpenSerialFd(path);
      },
      BulkPolicy(), 1000000, kNoStall);
  EXPECT_TRUE(endpoint.Connected());
  endpoint.Send(Make(9, 9));  // before Start: refused at once
  Collector collector;
  std::atomic<int> closed{0};
  endpoint.Start(collector.Handler(), [&](Endpoint*) { ++closed; });
  endpoint.Send(Make(9, 10));
  ASSERT_EQ(collector.WaitFor(3).size(), 3u);
  ASSERT_TRUE(Eventually([&] { return closed.load() == 1; }));  // the end is final
  EXPECT_TRUE(Eventually([] { return !IoThreadRunning(); }));
  EXPECT_FALSE(endpoint.Connected());
  endpoint.Stop();
  EXPECT_EQ(opened.load(), 1);  // never reopened, so never replayed
  EXPECT_EQ(collector.Count(), 3u);
  EXPECT_EQ(endpoint.Stats().out_discarded, 2u);

  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, capture);
  unlink(path);
}

// A FIFO is a replay fed by a writer: read-only, so what is sent is never
// read back as if the peer had sent it, and its end (the writer gone) is final.
TEST(FramedFdEndpoint, AFifoIsAReplayFedByItsWriter) {
  const kelpo_schema::testing::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<int> opened{0};
  TestEndpoint endpoint(
      [&] {
        ++opened;
        return OpenSerialFd(fifo.c_str());
      },
      BulkPolicy(), 1000000, kNoStall);
  ASSERT_TRUE(endpoint.Connected());
  Collector collector;
  std::atomic<int> closed{0};
  endpoint.Start(collector.Handler(), [&](Endpoint*) { ++closed; });
  const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  WriteAll(writer, FramedRun(3, 8));
  endpoint.Send(Make(9, 9));
  endpoint.Send(Make(9, 10));
  ASSERT_EQ(collector.WaitFor(3).size(), 3u);
  close(writer);
  ASSERT_TRUE(Eventually([&] { return closed.load() == 1; }));
  endpoint.Stop();
  EXPECT_EQ(opened.load(), 1);
  const std::vector<Message> got = collector.WaitFor(3);
  ASSERT_EQ(got.size(), 3u) << "read back what it sent";
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].seq, i);
  EXPECT_EQ(endpoint.Stats().out_discarded, 2u);
}

// A replay waits for its consumer: with a small inbox and a consumer that
// comes late and takes a few frames at a time, every frame arrives, in order,
// none is dropped, and the consumer wakes the reader once per half inbox,
// not once per frame.
TEST(FramedFdEndpoint, AReplayIsReadNoFasterThanItsConsumerTakesIt) {
  constexpr uint32_t kFrames = 20000;
  constexpr uint64_t kDepth = 64;
  const kelpo_schema::testing::TempDir dir;
  const std::string path = dir.path() + "/capture.bin";
  {
    const std::vector<uint8_t> capture = FramedRun(kFrames, 8);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(capture.data()),
                                                static_cast<std::streamsize>(capture.size()));
  }
  MessageInbox inbox(WritePolicy::DropOldest(kDepth));
  TestEndpoint endpoint([&] { return OpenSerialFd(path.c_str()); }, BulkPolicy(), 1000000, kNoStall);
  endpoint.PaceReplays([&](std::vector<Message>& batch, size_t first) { return inbox.PushFitting(batch, first); });
  inbox.SetRoomListener([&] { endpoint.Wake(); });
  endpoint.StartBatched([&](std::vector<Message>& batch, Endpoint*) { inbox.PushBatch(batch); },
                        [&](Endpoint*) { inbox.Close(); });
  ASSERT_TRUE(Eventually([&] { return endpoint.Stats().frames_in > 0; }));
  std::this_thread::sleep_for(milliseconds(200));  // late, while the reader waits

  std::vector<uint32_t> seqs;
  while (!inbox.Exhausted()) {
    for (const Message& m : inbox.PopBatch(100, 5)) seqs.push_back(m.seq);
  }
  endpoint.Stop();
  EXPECT_EQ(inbox.Dropped(), 0u);
  EXPECT_EQ(seqs, Iota(kFrames));
  EXPECT_LE(endpoint.WakeWrites(), kFrames / (kDepth / 2) + 10);
}

TEST(FramedFdEndpoint, StopNeverReports) {
  SocketPair link;
  TestEndpoint endpoint(link.Give(), BulkPolicy(), kNoStall);
  std::atomic<int> closed{0};
  endpoint.Start(nullptr, [&](Endpoint*) { ++closed; });
  endpoint.Stop();
  endpoint.Start(nullptr, [&](Endpoint*) { ++closed; });
  endpoint.Stop();
  EXPECT_EQ(closed.load(), 0);
}

// The endpoint's own passes feed the stall rules (decided in SendLanes, see
// send_lanes_test.cc): a peer that stops reading stalls the link, senders are
// refused at the door, and reading again recovers it.
TEST(FramedFdEndpoint, StallShedsAtTheDoorAndRecovers) {
  SocketPair link;
  link.Narrow();
  RecordingLog recorded;
  TestEndpoint endpoint(link.Give(), BulkPolicy(), /*stall_timeout_ns=*/1000000, recorded.log());
  endpoint.Start(nullptr, nullptr);
  for (uint32_t i = 0; i < 20; ++i) endpoint.Send(Make(1, i, 4000));  // fills the link
  ASSERT_TRUE(Eventually([&] { return endpoint.Stalled(); }));

  Message bulk = Make(2, 1, 10, /*bulk=*/true);
  Message decimatable = Make(3, 1, 10);
  decimatable.decimatable = true;
  endpoint.Send(bulk);
  endpoint.Send(decimatable);
  endpoint.Send(Make(4, 1, 10));  // neither: still queued
  EXPECT_EQ(endpoint.lanes().DoorDropped(), 2u);

  Peer peer(link.theirs);
  const auto got = peer.ReadMessages(21);
  ASSERT_TRUE(Eventually([&] { return !endpoint.Stalled(); }));
  endpoint.Stop();
  ASSERT_EQ(got.size(), 21u);
  EXPECT_EQ(got.back().stream_id, 4u);
  const std::vector<std::string> lines = recorded.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "kelpo-schema: link stalled (no reader for 1 ms) \u2014 shedding bulk/decimatable\n");
  EXPECT_EQ(lines.back().rfind("kelpo-schema: link recovered (", 0), 0u) << lines.back();
  EXPECT_GE(endpoint.Stats().stalls, 1u);
}

TEST(FramedFdEndpoint, EndlessJunkIsCappedAndFramesAroundItSurvive) {
  SocketPair link;
  RecordingLog recorded;
  TestEndpoint endpoint(link.Give(), BulkPolicy(), kNoStall, recorded.log());
  Collector collector;
  endpoint.Start(collector.Handler(), nullptr);
  WriteAll(link.theirs, Framed(Make(1, 1)));
  ASSERT_EQ(collector.WaitFor(1).size(), 1u);
  std::thread writer([&] {
    WriteAll(link.theirs, std::vector<uint8_t>(kMaxRxBufferBytes + 100000, 0x55));
    WriteAll(link.theirs, {0x00});
    WriteAll(link.theirs, Framed(Make(1, 2)));
  });
  const auto got = collector.WaitFor(2);
  writer.join();
  endpoint.Stop();
  const std::string log = recorded.Text();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].seq, 2u);
  EXPECT_EQ(log.rfind("kelpo-schema: receive buffer overflow, discarded ", 0), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST(FramedFdEndpoint, StopDropsAHalfWrittenFrameButKeepsWholeOnes) {
  ScriptedLinks scripted(/*narrow=*/true);
  auto& links = scripted.links;
  RecordingLog recorded;
  TestEndpoint endpoint(scripted.Opener(), BulkPolicy(), 1000000000, kNoStall, recorded.log());
  endpoint.Start(nullptr, nullptr);
  endpoint.Send(Make(1, 1, 500000));
  Peer first(links[0].theirs);
  while (first.bytes() < 1000) first.ReadOnce(100, 1000);  // under way, far from done
  endpoint.Stop();  // closes the first link
  endpoint.Send(Make(1, 2, 10));
  endpoint.Start(nullptr, nullptr);  // reopens on the second link

  Peer second(links[1].theirs);
  const auto got = second.ReadMessages(1);
  std::this_thread::sleep_for(milliseconds(50));
  second.ReadOnce(1 << 16, 10);
  endpoint.Stop();
  // The half-written frame is a loss, and said once.
  EXPECT_EQ(recorded.Text(),
            "kelpo-schema: gave up 1 frames queued to send (no link took them: it went, never opened, or is read-only)\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 2u);
  EXPECT_TRUE(second.pending().empty());
  const EndpointStats stats = endpoint.Stats();
  EXPECT_EQ(stats.out_discarded, 1u);  // the half-written frame
  EXPECT_EQ(stats.frames_out, 1u);
  EXPECT_EQ(stats.out_queued, 0u);
  EXPECT_EQ(stats.opens, 2u);
  EXPECT_EQ(stats.link_deaths, 0u);  // stopping is not a death
}

// The sum that every frame passed to Send lands in exactly once.
uint64_t Accounted(const EndpointStats& s) {
  return s.frames_out + s.out_evicted + s.out_shed + s.out_filtered + s.out_discarded + s.out_queued;
}

TEST(FramedFdEndpoint, FramesOfADeadOrStoppedLinkAreCountedAsDiscarded) {
  SocketPair link;
  link.Narrow();
  TestEndpoint endpoint(link.Give(), BulkPolicy(), kNoStall);
  for (uint32_t i = 0; i < 10; ++i) endpoint.Send(Make(1, i, 100));
  endpoint.Stop();  // never started: nothing was written or lost yet
  EXPECT_EQ(endpoint.Stats().out_queued, 10u);
  EXPECT_EQ(endpoint.lanes().DiscardQueued(), 10u);
  EXPECT_EQ(endpoint.Stats().out_discarded, 10u);
  EXPECT_EQ(endpoint.Stats().out_queued, 0u);

  SocketPair second;
  second.Narrow();
  TestEndpoint dying(second.Give(), BulkPolicy(), kNoStall);
  dying.Start(nullptr, nullptr);
  for (uint32_t i = 0; i < 300; ++i) dying.Send(Make(1, i, 1000));  // more than the link holds
  CloseFd(std::exchange(second.theirs, -1));  // the peer goes: a write error
  ASSERT_TRUE(Eventually([&] { return !dying.Connected(); }));
  const EndpointStats stats = dying.Stats();
  EXPECT_EQ(stats.link_deaths, 1u);
  EXPECT_GT(stats.out_discarded, 0u);
  EXPECT_EQ(stats.out_queued, 0u);
  EXPECT_EQ(Accounted(stats), 300u);
  dying.Stop();
}

// A switch to another link (the path re-pointed, the device replugged) in the
// middle of a coalesced batch: what the old link took stays there, the rest
// of the batch is discarded, and the new link gets only frames sent after the
// switch. No frame reaches a peer twice.
TEST(FramedFdEndpoint, AFrameWrittenBeforeALinkSwitchIsNeverWrittenAgain) {
  class Switching : public TestEndpoint {
   public:
    using TestEndpoint::TestEndpoint;
    std::atomic<bool> switch_requested{false};
    // The switch a path change makes, on the I/O thread.
    void Tick(long long now_ns) override {
      if (switch_requested.exchange(false)) {
        MarkLinkDead();
        (void)Reopen();
      }
      TestEndpoint::Tick(now_ns);
    }
  };
  ScriptedLinks scripted(/*narrow=*/true);
  Switching endpoint(scripted.Opener(), BulkPolicy(), 1000000, kNoStall);
  endpoint.Start(nullptr, nullptr);
  constexpr uint32_t kBefore = 300;  // far more than the old link holds
  for (uint32_t i = 0; i < kBefore; ++i) endpoint.Send(Make(1, i, 1000));  // the priority lane coalesces
  ASSERT_TRUE(Eventually([&] { return endpoint.Stats().frames_out > 0; }));
  endpoint.switch_requested = true;
  endpoint.Wake();
  ASSERT_TRUE(Eventually([&] { return endpoint.Stats().opens == 2 && endpoint.Connected(); }));
  for (uint32_t i = 0; i < 10; ++i) endpoint.Send(Make(1, 1000 + i, 1000));

  Peer after(scripted.links[1].theirs);
  std::vector<uint32_t> new_seqs;
  for (const Message& m : after.ReadMessages(10)) new_seqs.push_back(m.seq);
  EXPECT_EQ(new_seqs, (std::vector<uint32_t>{1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009}));
  endpoint.Stop();
  Peer before(scripted.links[0].theirs);
  std::vector<uint32_t> old_seqs;
  for (const Message& m : before.ReadMessages(kBefore)) old_seqs.push_back(m.seq);  // to the closed end
  EXPECT_EQ(old_seqs, Iota(static_cast<uint32_t>(old_seqs.size())));
  const EndpointStats stats = endpoint.Stats();
  EXPECT_EQ(old_seqs.size() + new_seqs.size(), stats.frames_out);
  EXPECT_GT(stats.out_discarded, 0u);
  EXPECT_EQ(Accounted(stats), kBefore + 10);
}

TEST(FramedFdEndpoint, SendersWaitForRoomForTheirFramesAndForTheDrain) {
  using Result = SendLanes::FlushResult;
  const auto in = [](int ms) { return SteadyClock::now() + milliseconds(ms); };
  const auto at_once = SteadyClock::time_point::min();
  SocketPair link;
  TestEndpoint endpoint(link.Give(), BulkPolicy(), kNoStall);
  const Message next = Make(1, 999);
  for (uint32_t i = 0; i < 512; ++i) endpoint.Send(Make(1, i));
  // Not started: nothing drains.
  EXPECT_FALSE(endpoint.lanes().WaitForRoom(next, at_once));
  const auto mark = endpoint.lanes().MarkSent();
  EXPECT_EQ(endpoint.lanes().WaitWritten(mark, at_once), Result::kPending);
  EXPECT_FALSE(endpoint.lanes().WaitDrained(mark, milliseconds(60000), at_once));

  Peer peer(link.theirs);
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) peer.ReadOnce(1 << 16, 10);
  });
  endpoint.Start(nullptr, nullptr);
  EXPECT_TRUE(endpoint.lanes().WaitForRoom(next, in(30000)));
  EXPECT_EQ(endpoint.lanes().WaitWritten(mark, in(30000)), Result::kWritten);
  EXPECT_TRUE(endpoint.lanes().WaitDrained(endpoint.lanes().MarkSent(), milliseconds(60000), in(30000)));
  reading = false;
  reader.join();

  // The peer goes with frames queued: the link dies and they are lost.
  CloseFd(std::exchange(link.theirs, -1));
  const auto doomed = [&] {
    for (uint32_t i = 0; i < 100; ++i) endpoint.Send(Make(1, i, 1000));
    return endpoint.lanes().MarkSent();
  }();
  EXPECT_EQ(endpoint.lanes().WaitWritten(doomed, in(30000)), Result::kFailed);
  EXPECT_TRUE(endpoint.lanes().WaitDrained(doomed, milliseconds(60000), in(30000)));  // at once: link down
  EXPECT_FALSE(endpoint.Connected());
  endpoint.Stop();
  EXPECT_EQ(Accounted(endpoint.Stats()), 512u + 100u);
}

TEST(FramedFdEndpoint, StopDeliveringEndsAtItsDeadlineUnderASlowSteadyReader) {
  SocketPair link;
  TestEndpoint endpoint(link.Give(), BulkPolicy(), kNoStall);
  for (uint32_t i = 0; i < 300; ++i) endpoint.Send(Make(1, i, 1000));  // more than the socket holds
  endpoint.Start(nullptr, nullptr);
  // A hundred kilobytes in the socket: many seconds of the slow reading below.
  ASSERT_TRUE(Eventually([&] { return endpoint.Stats().frames_out >= 100; }));
  std::atomic<bool> reading{true};
  std::thread reader([&, fd = link.theirs] {
    uint8_t buf[64];
    while (reading) {
      (void)ReadSome(fd, buf, sizeof buf);  // the output keeps shrinking, slowly
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  // The idle time never runs out while the peer reads; only the deadline ends the wait.
  endpoint.StopDelivering(milliseconds(600000), SteadyClock::now() + milliseconds(200));
  reading = false;
  reader.join();
  uint8_t buf[64];
  EXPECT_GT(ReadSome(link.theirs, buf, sizeof buf), 0);  // given up before the peer took it all
  EXPECT_FALSE(endpoint.Connected());
  endpoint.lanes().DiscardQueued();
  EXPECT_EQ(Accounted(endpoint.Stats()), 300u);
}

}  // namespace
}  // namespace kelpo_schema::transport
