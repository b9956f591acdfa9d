/*
 * Exercises the inbox's bounds, drop counts, ordering, wake-ups and ready descriptor through its
 * public methods, on real threads wherever a consumer has to wait. Messages carry a sequence
 * number as identity and, where bytes matter, a filler payload, so a test pushes numbered
 * messages, pops them and compares the numbers and Dropped with values worked out by hand.
 * Time-outs passed to PopBatch are far longer than the elapsed time then allowed, so a missed
 * wake-up fails the test while a slow machine does not. The short sleeps before a push or Close
 * only make it likely that the other thread is already waiting; the expectations hold in either
 * order.
 */
#include "transport/message_inbox.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <set>
#include <thread>

namespace kelpo_schema::transport {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The payload size is what counts against the byte bound, so the default of 0 makes a message that
// only the frame bound can limit.
Message WithSeq(uint32_t seq, size_t payload_bytes = 0) {
  Message m;
  m.seq = seq;
  if (payload_bytes) m.payload = wire::Payload(std::string(payload_bytes, 'p'));
  return m;
}

std::vector<uint32_t> Seqs(const std::vector<Message>& batch) {
  std::vector<uint32_t> seqs;
  for (const Message& m : batch) seqs.push_back(m.seq);
  return seqs;
}

// Sets the bounds a test varies and leaves the other policy fields at their defaults. Without
// max_bytes, only the frame count limits the inbox.
WritePolicy Policy(OverflowMode mode, uint64_t max_frames, uint64_t max_bytes = kUnboundedBytes) {
  WritePolicy p;
  p.overflow = mode;
  p.max_frames = max_frames;
  p.max_bytes = max_bytes;
  return p;
}

// With 4096 places, pushes 4097 to 4100 evict messages 1 to 4, which leaves 5 at the front and 4
// in Dropped. Rejecting works from the other end: the first two stay and the third is counted.
TEST(MessageInbox, AppliesThePolicyAndCounts) {
  MessageInbox drop(Policy(OverflowMode::kDropOldest, 4096));
  for (uint32_t i = 1; i <= 4100; ++i) drop.Push(WithSeq(i));
  const auto all = drop.PopBatch(0, 0);
  ASSERT_EQ(all.size(), 4096u);
  EXPECT_EQ(all.front().seq, 5u);
  EXPECT_EQ(all.back().seq, 4100u);
  EXPECT_EQ(drop.Dropped(), 4u);

  MessageInbox reject(Policy(OverflowMode::kRejectNew, 2));
  for (uint32_t i = 1; i <= 3; ++i) reject.Push(WithSeq(i));
  EXPECT_EQ(Seqs(reject.PopBatch(0, 0)), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(reject.Dropped(), 1u);

  // The frame bound of 0 does not limit a byte budget. Two messages of 6 bytes exceed 10, so one
  // is given up; the 15-byte message then displaces the other and is kept alone although it
  // exceeds the budget by itself.
  MessageInbox budget(Policy(OverflowMode::kByteBudget, 0, 10));
  budget.Push(WithSeq(1, 6));
  budget.Push(WithSeq(2, 6));
  EXPECT_EQ(budget.Dropped(), 1u);
  budget.Push(WithSeq(3, 15));
  EXPECT_EQ(budget.Dropped(), 2u);
  EXPECT_EQ(Seqs(budget.PopBatch(0, 0)), std::vector<uint32_t>{3});
  budget.Push(WithSeq(4, 10));  // queued bytes went back to 0 with the batch
  EXPECT_EQ(budget.Dropped(), 2u);
}

// PushBatch admits each message exactly as Push would: same survivors, same
// count, under every policy.
TEST(MessageInbox, PushBatchBoundsAndCountsEachMessageLikePush) {
  struct Case {
    const char* name;
    WritePolicy policy;
    std::vector<size_t> payload_bytes;  // seq i + 1 gets payload_bytes[i]
  };
  // In the second case (4 frames, 10 bytes), message 5 evicts 1 for the count, and message 6 with
  // 9 bytes evicts 2 and 3, leaving 0 + 1 + 9 = 10 bytes. Message 8 with 20 bytes clears all four
  // that wait and stays alone until 9 evicts it. One message survives and eight are counted.
  const Case cases[] = {
      {"drop oldest", Policy(OverflowMode::kDropOldest, 3), {0, 1, 2, 3, 4, 5, 6}},
      {"drop oldest within bytes", Policy(OverflowMode::kDropOldest, 4, 10), {3, 3, 3, 0, 1, 9, 0, 20, 0}},
      {"fits whole", Policy(OverflowMode::kDropOldest, 100, 100), {3, 3, 3}},
      {"reject new", Policy(OverflowMode::kRejectNew, 2), {0, 0, 0, 0}},
      {"byte budget", Policy(OverflowMode::kByteBudget, 0, 10), {6, 6, 15, 1, 2, 3}},
      {"zero depth", Policy(OverflowMode::kDropOldest, 0), {1, 2}},
  };
  for (const Case& c : cases) {
    // Where to split the input in two. 0 never equals i + 1, so everything goes in one batch; 4
    // does the same for the cases with fewer than four messages.
    for (const size_t first_batch : {size_t{0}, size_t{1}, size_t{2}, size_t{4}}) {
      MessageInbox one_by_one(c.policy);
      MessageInbox batched(c.policy);
      std::vector<Message> batch;
      for (size_t i = 0; i < c.payload_bytes.size(); ++i) {
        one_by_one.Push(WithSeq(static_cast<uint32_t>(i + 1), c.payload_bytes[i]));
        batch.push_back(WithSeq(static_cast<uint32_t>(i + 1), c.payload_bytes[i]));
        // Relies on PushBatch leaving the vector empty: the same vector then gathers only the
        // messages after the split.
        if (i + 1 == first_batch) batched.PushBatch(batch);  // a batch onto a non-empty inbox next
      }
      // When the split falls on the last message, as with 2 in the zero depth case, this pushes an
      // empty batch, which must change nothing.
      batched.PushBatch(batch);
      EXPECT_TRUE(batch.empty()) << c.name;
      EXPECT_EQ(Seqs(batched.PopBatch(0, 0)), Seqs(one_by_one.PopBatch(0, 0))) << c.name;
      EXPECT_EQ(batched.Dropped(), one_by_one.Dropped()) << c.name;
    }
  }
}

// A producer that can wait gives nothing up: it pushes what fits, and is
// called back once, when half the bound is free again.
TEST(MessageInbox, PushFittingTakesWhatFitsAndCallsBackAtHalfRoom) {
  struct Case {
    const char* name;
    WritePolicy policy;
    std::vector<size_t> payload_bytes;  // seq i + 1 gets payload_bytes[i]
    size_t fits;                        // how many the first push takes
    size_t pops_before_call;            // single pops until the listener runs
  };
  // The listener is due once what waits is down to half the bound. Four frames of 4 need two pops.
  // For bytes, 4 + 4 = 8 fits 10 and a third would make 12; one pop leaves 4, under half. In the
  // byte budget, 3 + 3 + 3 fills 9 exactly, one pop leaves 6, still too much, and the second
  // leaves 3.
  const Case cases[] = {
      {"frames", Policy(OverflowMode::kDropOldest, 4), {1, 1, 1, 1, 1, 1}, 4, 2},
      {"bytes", Policy(OverflowMode::kDropOldest, 100, 10), {4, 4, 4, 4}, 2, 1},
      {"one frame larger than the bound goes alone", Policy(OverflowMode::kDropOldest, 100, 10), {50, 1}, 1, 1},
      {"byte budget", Policy(OverflowMode::kByteBudget, 0, 9), {3, 3, 3, 3}, 3, 2},
      {"depth one", Policy(OverflowMode::kDropOldest, 1), {1, 1, 1}, 1, 1},
  };
  for (const Case& c : cases) {
    MessageInbox inbox(c.policy);
    int calls = 0;
    // A plain int is enough, because the listener runs on the thread that pops, which is this one.
    inbox.SetRoomListener([&] { ++calls; });
    std::vector<Message> batch;
    for (size_t i = 0; i < c.payload_bytes.size(); ++i) {
      batch.push_back(WithSeq(static_cast<uint32_t>(i + 1), c.payload_bytes[i]));
    }
    EXPECT_EQ(inbox.PushFitting(batch, 0), c.fits) << c.name;
    // A second push that leaves messages while the first still waits for room must not earn a
    // second call; the count of 1 below covers both.
    EXPECT_EQ(inbox.PushFitting(batch, c.fits), c.fits) << c.name << ": full, nothing more";
    std::vector<uint32_t> got;
    for (size_t pop = 1; pop <= c.pops_before_call; ++pop) {
      // Checked before each pop, so a call that comes one pop too early fails here and not only in
      // the total.
      EXPECT_EQ(calls, 0) << c.name << ", pop " << pop;
      for (const Message& m : inbox.PopBatch(0, 1)) got.push_back(m.seq);
    }
    EXPECT_EQ(calls, 1) << c.name;
    for (const Message& m : inbox.PopBatch(0, 0)) got.push_back(m.seq);
    EXPECT_EQ(calls, 1) << c.name << ": once per wait";
    // The rest, in order, whatever it takes.
    for (size_t next = c.fits; next < batch.size();) {
      // The loop ends because the inbox is empty at the start of every round and the first message
      // into an empty inbox always fits, so next grows by at least one. With depth one it moves a
      // single message per round.
      next = inbox.PushFitting(batch, next);
      for (const Message& m : inbox.PopBatch(0, 0)) got.push_back(m.seq);
    }
    std::vector<uint32_t> want(batch.size());
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint32_t>(i + 1);
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(inbox.Dropped(), 0u) << c.name;
  }

  // A push that left nothing behind waits for nothing: no call.
  MessageInbox inbox(Policy(OverflowMode::kDropOldest, 4));
  int calls = 0;
  inbox.SetRoomListener([&] { ++calls; });
  std::vector<Message> two = {WithSeq(1), WithSeq(2)};
  EXPECT_EQ(inbox.PushFitting(two, 0), 2u);
  EXPECT_EQ(inbox.PopBatch(0, 0).size(), 2u);
  EXPECT_EQ(calls, 0);
}

// A consumer that waits is woken by a fitting push like by any other.
TEST(MessageInbox, PushFittingWakesAWaitingConsumer) {
  // Room for two of three, so the push that wakes the consumer is also one that leaves a message
  // behind. Both admitted messages must arrive in one pop, as they went in under one lock.
  MessageInbox inbox(Policy(OverflowMode::kDropOldest, 2));
  std::vector<Message> batch = {WithSeq(1), WithSeq(2), WithSeq(3)};
  std::thread producer([&] {
    std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(inbox.PushFitting(batch, 0), 2u);
  });
  EXPECT_EQ(Seqs(inbox.PopBatch(60000, 0)), (std::vector<uint32_t>{1, 2}));
  producer.join();
}

// A batch lands under one lock: a waiting consumer is woken once and finds
// all of it, never a part.
TEST(MessageInbox, WaiterGetsAWholePushedBatch) {
  MessageInbox inbox(Policy(OverflowMode::kDropOldest, 1000));
  std::vector<Message> batch;
  for (uint32_t i = 1; i <= 500; ++i) batch.push_back(WithSeq(i, 8));
  std::thread producer([&] {
    std::this_thread::sleep_for(milliseconds(10));
    inbox.PushBatch(batch);
  });
  // A single pop has to return all 500. Were the batch let in piece by piece, the waiter could
  // wake on the first piece and return with less.
  const auto got = inbox.PopBatch(60000, 0);
  producer.join();
  ASSERT_EQ(got.size(), 500u);
  EXPECT_EQ(got.front().seq, 1u);
  EXPECT_EQ(got.back().seq, 500u);
}

TEST(MessageInbox, BatchesAreOldestFirstAndBounded) {
  MessageInbox inbox(Policy(OverflowMode::kDropOldest, 100));
  for (uint32_t i = 1; i <= 5; ++i) inbox.Push(WithSeq(i));
  EXPECT_EQ(Seqs(inbox.PopBatch(1000, 3)), (std::vector<uint32_t>{1, 2, 3}));
  const auto start = steady_clock::now();
  // Asks for three while two wait: the limit is a maximum, and a pop does not wait for more to
  // fill it.
  EXPECT_EQ(Seqs(inbox.PopBatch(10000, 3)), (std::vector<uint32_t>{4, 5}));
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
}

TEST(MessageInbox, NonPositiveTimeoutsNeverWait) {
  MessageInbox inbox(Policy(OverflowMode::kDropOldest, 100));
  const auto start = steady_clock::now();
  EXPECT_TRUE(inbox.PopBatch(0, 0).empty());
  EXPECT_TRUE(inbox.PopBatch(-5, 0).empty());
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
}

TEST(MessageInbox, WaiterReturnsAsSoonAsAMessageArrives) {
  MessageInbox inbox(Policy(OverflowMode::kDropOldest, 100));
  std::thread producer([&] {
    std::this_thread::sleep_for(milliseconds(10));
    inbox.Push(WithSeq(7));
  });
  const auto start = steady_clock::now();
  const auto batch = inbox.PopBatch(60000, 0);
  // Taken before the join, so that only the consumer's wait is measured.
  const auto waited = steady_clock::now() - start;
  producer.join();
  EXPECT_EQ(Seqs(batch), std::vector<uint32_t>{7});
  EXPECT_LT(waited, milliseconds(30000));  // far below the time-out, even on a loaded machine
}

// One Close has to release all four waiters; waking just one would leave the rest asleep for their
// full minute. A thread that starts late finds the inbox closed and also returns empty.
TEST(MessageInbox, CloseReleasesEveryWaiterAndStillDelivers) {
  MessageInbox inbox(Policy(OverflowMode::kDropOldest, 100));
  std::vector<std::thread> waiters;
  std::atomic<int> returned{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      EXPECT_TRUE(inbox.PopBatch(60000, 0).empty());
      ++returned;
    });
  }
  std::this_thread::sleep_for(milliseconds(20));
  const auto start = steady_clock::now();
  inbox.Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(returned.load(), 4);
  EXPECT_LT(steady_clock::now() - start, milliseconds(30000));

  inbox.Push(WithSeq(9));
  EXPECT_EQ(Seqs(inbox.PopBatch(60000, 0)), std::vector<uint32_t>{9});
  EXPECT_TRUE(inbox.PopBatch(60000, 0).empty());  // closed: no waiting
}

TEST(MessageInbox, EveryMessageReachesExactlyOneConsumerOrIsCounted) {
  constexpr uint32_t kMessages = 200000;
  MessageInbox inbox(Policy(OverflowMode::kDropOldest, 64));
  std::atomic<bool> done{false};
  // Each consumer appends only to its own vector, and the vectors are read after the joins, so
  // they need no lock.
  std::vector<std::vector<uint32_t>> received(3);
  std::vector<std::thread> consumers;
  for (size_t c = 0; c < received.size(); ++c) {
    consumers.emplace_back([&, c] {
      for (;;) {
        // Read before the pop, not after: once done is seen, every push has finished, so the pop
        // that follows is a last look at the complete queue. The 5 ms time-out lets an idle
        // consumer come back to this check, as the inbox is never closed.
        const bool last_round = done.load();
        for (const Message& m : inbox.PopBatch(5, c == 0 ? 0 : 7)) received[c].push_back(m.seq);
        if (last_round) break;
      }
    });
  }
  for (uint32_t i = 0; i < kMessages; ++i) inbox.Push(WithSeq(i));
  done = true;
  for (auto& t : consumers) t.join();
  for (const Message& m : inbox.PopBatch(0, 0)) received[0].push_back(m.seq);

  std::set<uint32_t> seen;
  size_t total = 0;
  for (const auto& seqs : received) {
    // Holds per consumer only: pops take from the front, so later pops by one thread get newer
    // messages. Gaps are expected, from evictions and from the other consumers.
    for (size_t i = 1; i < seqs.size(); ++i) EXPECT_LT(seqs[i - 1], seqs[i]);  // order kept
    seen.insert(seqs.begin(), seqs.end());
    total += seqs.size();
  }
  EXPECT_EQ(total, seen.size());  // no message delivered twice
  // A message lost without being counted would make this sum too small.
  EXPECT_EQ(total + inbox.Dropped(), kMessages);
}

TEST(MessageInbox, DropOldestAlsoBoundsTheWaitingBytes) {
  // Five frames fit the count bound, but only two of 40 bytes fit 100 bytes.
  MessageInbox inbox(Policy(OverflowMode::kDropOldest, 5, 100));
  // Message 3 would make 120 bytes and evicts 1; message 4 evicts 2 in the same way, so 3 and 4
  // stay with 80 bytes.
  for (uint32_t i = 1; i <= 4; ++i) inbox.Push(WithSeq(i, 40));
  EXPECT_EQ(inbox.Dropped(), 2u);
  inbox.Push(WithSeq(5, 150));  // bigger than the bound: admitted alone...
  EXPECT_EQ(inbox.Dropped(), 4u);
  inbox.Push(WithSeq(6, 0));  // ...until anything newer comes
  EXPECT_EQ(inbox.Dropped(), 5u);
  // Message 6 still waits, so these six make seven empty messages for five places: 6 and 7 go, and
  // the count rises from 5 to 7.
  for (uint32_t i = 7; i <= 12; ++i) inbox.Push(WithSeq(i, 0));  // the count bound still holds
  EXPECT_EQ(Seqs(inbox.PopBatch(0, 0)), (std::vector<uint32_t>{8, 9, 10, 11, 12}));
  EXPECT_EQ(inbox.Dropped(), 7u);
}

TEST(MessageInbox, PutBackReturnsMessagesToTheFrontInOrder) {
  MessageInbox inbox(Policy(OverflowMode::kDropOldest, 3));
  for (uint32_t i = 1; i <= 3; ++i) inbox.Push(WithSeq(i, 1));
  std::vector<Message> taken = inbox.PopBatch(0, 2);
  inbox.Push(WithSeq(4, 1));  // arrived while the taker was interrupted
  // Messages 3 and 4 wait here, so the two returned make four in an inbox bounded at three. None
  // may be dropped, and 1 and 2 must come out ahead of 4, which arrived while they were away.
  inbox.PutBack(std::move(taken));
  EXPECT_EQ(Seqs(inbox.PopBatch(0, 0)), (std::vector<uint32_t>{1, 2, 3, 4}));

  // Onto an empty inbox it wakes a waiting consumer.
  std::vector<Message> again;
  again.push_back(WithSeq(5));
  std::vector<Message> got;
  std::thread waiter([&] { got = inbox.PopBatch(30000, 0); });
  std::this_thread::sleep_for(milliseconds(20));
  const auto start = steady_clock::now();
  inbox.PutBack(std::move(again));
  waiter.join();
  EXPECT_EQ(Seqs(got), std::vector<uint32_t>{5});
  EXPECT_LT(steady_clock::now() - start, milliseconds(20000));
  EXPECT_EQ(inbox.Dropped(), 0u);
}

// The zero time-out makes this a snapshot that never blocks. Checking POLLIN as well keeps an
// error or a bad descriptor, which poll also reports as an event, from passing as readable.
bool Readable(int fd) {
  pollfd entry = {fd, POLLIN, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
}

TEST(MessageInbox, ReadyFdIsReadableExactlyWhileMessagesWaitOrOnceClosed) {
  MessageInbox inbox(Policy(OverflowMode::kDropOldest, 100));
  inbox.Push(WithSeq(1));
  // Message 1 was pushed before any descriptor existed, so its creation has to signal what already
  // waits; no later push is there to do it.
  const int fd = inbox.ReadyFd();  // made late: starts in step with the queue
  ASSERT_GE(fd, 0);
  EXPECT_EQ(inbox.ReadyFd(), fd);
  EXPECT_TRUE(Readable(fd));
  inbox.Push(WithSeq(2));
  EXPECT_EQ(inbox.PopBatch(0, 1).size(), 1u);
  EXPECT_TRUE(Readable(fd));  // one still waits
  EXPECT_EQ(inbox.PopBatch(0, 0).size(), 1u);
  EXPECT_FALSE(Readable(fd));
  inbox.Push(WithSeq(3));
  EXPECT_TRUE(Readable(fd));
  EXPECT_EQ(inbox.PopBatch(0, 0).size(), 1u);
  // Empty but still open is not the end, since a producer may push again.
  EXPECT_FALSE(inbox.Exhausted());

  inbox.Push(WithSeq(4));
  inbox.Close();
  EXPECT_TRUE(Readable(fd));
  EXPECT_FALSE(inbox.Exhausted());  // closed, but a message still waits
  EXPECT_EQ(inbox.PopBatch(0, 0).size(), 1u);
  EXPECT_TRUE(Readable(fd));  // the end stays visible
  EXPECT_TRUE(inbox.Exhausted());
}

TEST(MessageInbox, ReopenedItWaitsAgainAndKeepsWhatWaits) {
  MessageInbox inbox(Policy(OverflowMode::kDropOldest, 100));
  // Made while the inbox is empty, so the same descriptor is followed through push, close, reopen,
  // drain and the second close.
  const int fd = inbox.ReadyFd();
  inbox.Push(WithSeq(1));
  inbox.Close();
  inbox.Reopen();
  EXPECT_FALSE(inbox.Closed());
  EXPECT_TRUE(Readable(fd));  // a message still waits
  EXPECT_EQ(Seqs(inbox.PopBatch(0, 0)), std::vector<uint32_t>{1});
  // Tells Reopen apart from Close: a closed inbox would stay readable after the drain.
  EXPECT_FALSE(Readable(fd));
  EXPECT_FALSE(inbox.Exhausted());
  const auto start = steady_clock::now();
  EXPECT_TRUE(inbox.PopBatch(50, 0).empty());
  EXPECT_GE(steady_clock::now() - start, milliseconds(50));  // waited its time-out

  inbox.Close();  // and closes again as before
  EXPECT_TRUE(Readable(fd));
  EXPECT_TRUE(inbox.Exhausted());
}

// If the second push lands before the first message is taken, it finds a non-empty inbox and
// signals no one. The consumer that takes message 1 then has to pass the wake-up on, or the other
// would sleep towards its 60-second time-out and break the 30-second limit. If message 1 is
// already gone, the second push does the waking.
TEST(MessageInbox, LeftoverMessagesWakeTheNextWaiter) {
  MessageInbox inbox(Policy(OverflowMode::kDropOldest, 100));
  std::atomic<int> got{0};
  auto consume_one = [&] { got += static_cast<int>(inbox.PopBatch(60000, 1).size()); };
  std::thread a(consume_one);
  std::thread b(consume_one);
  std::this_thread::sleep_for(milliseconds(20));
  const auto start = steady_clock::now();
  inbox.Push(WithSeq(1));
  inbox.Push(WithSeq(2));  // onto a non-empty inbox: wakes nobody by itself
  a.join();
  b.join();
  EXPECT_EQ(got.load(), 2);
  EXPECT_LT(steady_clock::now() - start, milliseconds(30000));
}

}  // namespace
}  // namespace kelpo_schema::transport
