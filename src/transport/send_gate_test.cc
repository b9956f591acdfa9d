/*
 * Checks the gate's verdicts against a table of sends and a clock set by hand, so the exact edges
 * of an interval are hit without waiting. Each scenario plays its sends in order through one gate,
 * since a verdict can depend on the pass before it. Separate tests cover taking the rules away and
 * reusing the encoded bytes.
 */
#include "transport/send_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/framing.h"

namespace kelpo_schema::transport {
namespace {

using Verdict = SendGate::Verdict;

// One call of Admit: the first five values are set up before it, and `want` is the verdict
// expected. The table fills these by position, so the field order matters.
struct Send {
  uint32_t stream_id;
  bool bulk;
  bool decimatable;
  bool stalled;
  int64_t now_us;
  Verdict want;
};

constexpr Verdict kPass = Verdict::kPass;
constexpr Verdict kShed = Verdict::kShedAtDoor;
constexpr Verdict kSuppressed = Verdict::kSuppressed;
constexpr Verdict kLimited = Verdict::kRateLimited;

TEST(SendGate, AdmitsShedsAndFiltersByStreamRules) {
  auto rules = std::make_shared<std::unordered_map<uint32_t, StreamRule>>();
  (*rules)[1].suppress = true;
  (*rules)[2].min_interval_us = 1000;
  struct Scenario {
    std::string name;
    std::vector<Send> sends;
  };
  // In the rate limit scenario, 5999 is 999 us after the pass and refused; 6000 passes because
  // that refusal did not move the base, and 7000 is then counted from 6000.
  const Scenario scenarios[] = {
      {"stalled sheds bulk and decimatable only",
       {{9, true, false, true, 0, kShed}, {9, false, true, true, 0, kShed},
        {9, false, false, true, 0, kPass}, {9, true, true, false, 0, kPass}}},
      {"shedding comes before the rules", {{1, true, false, true, 0, kShed}}},
      {"suppressed, bulk or not", {{1, false, false, false, 0, kSuppressed}, {1, true, false, false, 0, kSuppressed}}},
      {"the first of a stream passes at any time", {{2, false, false, false, 0, kPass}}},
      {"rate limit counts from the last pass",
       {{2, false, false, false, 5000, kPass}, {2, false, false, false, 5999, kLimited},
        {2, false, false, false, 6000, kPass}, {2, false, false, false, 6500, kLimited},
        {2, false, false, false, 7000, kPass}}},
      {"bulk is exempt from the rate limit",
       {{2, false, false, false, 0, kPass}, {2, true, false, false, 1, kPass}, {2, true, false, false, 2, kPass}}},
      {"no rule", {{3, false, false, false, 0, kPass}, {3, false, false, false, 0, kPass}}},
  };
  for (const Scenario& s : scenarios) {
    int64_t now_us = 0;
    // A new gate per scenario, as the history of one would limit the next. The clock reads
    // `now_us` by reference, so setting it before each send moves the gate's time.
    SendGate gate([&] { return now_us; });
    gate.SetStreamPolicy(rules);
    for (size_t i = 0; i < s.sends.size(); ++i) {
      const Send& send = s.sends[i];
      Message m;
      m.stream_id = send.stream_id;
      m.bulk = send.bulk;
      m.decimatable = send.decimatable;
      now_us = send.now_us;
      EXPECT_EQ(gate.Admit(m, send.stalled), send.want) << s.name << ", send " << i;
    }
  }
}

TEST(SendGate, ClearedRulesPassEverything) {
  auto rules = std::make_shared<std::unordered_map<uint32_t, StreamRule>>();
  (*rules)[1].suppress = true;
  SendGate gate([] { return int64_t{0}; });
  gate.SetStreamPolicy(rules);
  Message m;
  m.stream_id = 1;
  EXPECT_EQ(gate.Admit(m, false), kSuppressed);
  gate.SetStreamPolicy(nullptr);
  EXPECT_EQ(gate.Admit(m, false), kPass);
}

TEST(SendGate, EncodesOnceAndKeepsTheBytesInTheMessage) {
  Message m;
  m.stream_id = 4;
  m.payload = wire::Payload(std::string("abc"));
  const FramedBytes& first = SendGate::Encoded(m);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, EncodeFramed(m));
  // `first` refers to the message's own cache and would follow if that were replaced; this copy
  // holds on to the first buffer, so the comparisons below can tell.
  const FramedBytes kept = first;
  EXPECT_EQ(SendGate::Encoded(m), kept);  // the same buffer, not a new encoding
  EXPECT_EQ(m.framed_cache, kept);
}

}  // namespace
}  // namespace kelpo_schema::transport
