#include "transport/byte_pump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace kelpo_schema::transport {
namespace {

using std::chrono::milliseconds;

SteadyClock::time_point Soon(int ms = 20000) { return SteadyClock::now() + milliseconds(ms); }

// A raw pty whose master a BytePump plays; the test opens and closes the
// slave as an application would.
struct Pty {
  Pty() {
    int slave = -1;
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, name, &raw, nullptr) == 0) close(slave);
  }
  int OpenSlave() const { return open(name, O_RDWR | O_NOCTTY | O_NONBLOCK); }
  int master = -1;
  char name[128] = {};
};

std::string ReadAll(int fd, size_t size) {
  std::string got;
  const auto deadline = Soon();
  char buf[4096];
  while (got.size() < size && SteadyClock::now() < deadline) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    else usleep(1000);
  }
  return got;
}

TEST(BytePump, FollowsTheFarSideAndMovesBytesBothWaysInOrder) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  BytePump pump(pty.master, 1 << 20, 1 << 20);
  pump.Start();
  EXPECT_FALSE(pump.WaitPeerPresent(SteadyClock::now() + milliseconds(50)));
  std::string early = "written before anyone opened it";
  ASSERT_EQ(pump.TryWrite(early), BytePump::Offer::kQueued);
  const int slave = pty.OpenSlave();
  ASSERT_GE(slave, 0);
  ASSERT_TRUE(pump.WaitPeerPresent(Soon()));
  std::string more(100000, 'x');
  ASSERT_EQ(pump.TryWrite(more), BytePump::Offer::kQueued);
  EXPECT_EQ(ReadAll(slave, 31 + 100000), "written before anyone opened it" + std::string(100000, 'x'));
  EXPECT_TRUE(pump.WaitWritten(Soon()));

  ASSERT_EQ(write(slave, "from the application", 20), 20);
  close(slave);  // what it wrote is still read after it let go
  std::string got;
  while (got.size() < 20 && pump.WaitInput(Soon())) {
    for (const std::string& chunk : pump.TakeInput(0)) got += chunk;
  }
  EXPECT_EQ(got, "from the application");
  const auto deadline = Soon();
  while (pump.PeerPresent() && SteadyClock::now() < deadline) usleep(1000);
  EXPECT_FALSE(pump.PeerPresent());
  EXPECT_EQ(pump.BytesRead(), 20u);
  EXPECT_EQ(pump.BytesWritten(), 100031u);
}

TEST(BytePump, AFullInputStopsTheReadingUntilTakenAndFullOutputRefuses) {
  Pty pty;
  BytePump pump(pty.master, 1000, 8192);
  pump.Start();
  const int slave = pty.OpenSlave();
  ASSERT_TRUE(pump.WaitPeerPresent(Soon()));
  // The application writes until the pty and the pump's bound are full.
  const std::string block(1024, 'a');
  size_t written = 0;
  for (auto deadline = Soon(2000); SteadyClock::now() < deadline;) {
    const ssize_t n = write(slave, block.data(), block.size());
    if (n > 0) {
      written += static_cast<size_t>(n);
      deadline = Soon(300);  // until nothing more goes in for a while
    } else {
      usleep(1000);
    }
  }
  EXPECT_GT(written, 8192u);
  size_t taken = 0;
  while (taken < written && pump.WaitInput(Soon())) {
    for (const std::string& chunk : pump.TakeInput(4096)) taken += chunk.size();
  }
  EXPECT_EQ(taken, written);

  // Nobody reads the slave: output fills the pty, then the queue, and offers
  // are refused. The pty is judged full once the queue is and a whole second
  // passes without a byte written (a slow machine may merely be late to write).
  std::string chunk;
  uint64_t offered = 0;
  bool refused = false;
  for (auto deadline = Soon(); SteadyClock::now() < deadline;) {
    chunk.assign(1000, 'b');
    const BytePump::Offer offer = pump.TryWrite(chunk);
    if (offer == BytePump::Offer::kQueued) {
      offered += 1000;
      continue;
    }
    EXPECT_EQ(offer, BytePump::Offer::kNoRoom);
    refused = true;
    const uint64_t before = pump.BytesWritten();
    if (!pump.WaitRoom(1000, SteadyClock::now() + milliseconds(1000)) && pump.BytesWritten() == before) break;
  }
  EXPECT_TRUE(refused);
  // Every byte offered is either written or given up by Stop, even if the
  // pty took a last chunk while the pump was stopping.
  const uint64_t discarded = pump.Stop();
  EXPECT_EQ(pump.BytesWritten() + discarded, offered);
  EXPECT_EQ(pump.Stop(), 0u);
  EXPECT_EQ(pump.TryWrite(chunk), BytePump::Offer::kStopped);
  EXPECT_TRUE(pump.WaitRoom(1000, SteadyClock::now()));  // stopped: nobody waits for room
  EXPECT_FALSE(pump.WaitInput(Soon()));
  EXPECT_FALSE(pump.WaitPeerPresent(Soon()));
  close(slave);
}

TEST(BytePump, ReadsOnlyTheInputRoomItIsLentAndKeepsEachReadAsJustItsBytes) {
  Pty pty;
  BytePump pump(pty.master, 1000, 0);  // lent no room: reads nothing
  pump.Start();
  const int slave = pty.OpenSlave();
  ASSERT_TRUE(pump.WaitPeerPresent(Soon()));
  const std::string sent(100, 'c');
  ASSERT_EQ(write(slave, sent.data(), sent.size()), 100);
  EXPECT_FALSE(pump.WaitInput(SteadyClock::now() + milliseconds(100)));

  pump.SetMaxInput(40);
  ASSERT_TRUE(pump.WaitInput(Soon()));
  EXPECT_EQ(pump.BytesRead(), 40u);  // one read, of no more than the room
  std::string got;
  for (const std::string& chunk : pump.TakeInput(0)) {
    got += chunk;
    // A read's buffer is far larger than what a pty hands over at once; a
    // chunk that kept it would hold many times the bound in memory.
    EXPECT_LT(chunk.capacity(), 1024u);
  }
  EXPECT_EQ(got, sent.substr(0, 40));

  pump.SetMaxInput(1000);
  while (got.size() < 100 && pump.WaitInput(Soon())) {
    for (const std::string& chunk : pump.TakeInput(0)) got += chunk;
  }
  EXPECT_EQ(got, sent);
  close(slave);
}

}  // namespace
}  // namespace kelpo_schema::transport
