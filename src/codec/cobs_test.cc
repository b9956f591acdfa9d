/*
 * Tests the byte-stuffing encoder and decoder against fixed vectors, malformed chunks and random
 * data. The fixed cases sit around the 254-byte block limit and around zeros at the end, where the
 * encoding changes shape.
 */
#include "codec/cobs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "testing/bytes.h"

namespace kelpo_schema::wire {
namespace {

using testing::AsString;
using testing::Hex;
using testing::ToHex;

// Both ends are included. The counter is an int because a uint8_t would wrap from 255 to 0 and
// never pass a `last` of 0xFF.
std::string ByteRun(uint8_t first, uint8_t last) {
  std::string s;
  for (int b = first; b <= last; ++b) s.push_back(static_cast<char>(b));
  return s;
}

struct CobsCase {
  std::string name;
  std::string decoded;
  std::string encoded;
};

TEST(Cobs, PublishedEncodingsRoundTrip) {
  // The longest run one block can carry: 254 data bytes under the code FF.
  const std::string run254 = ByteRun(0x01, 0xFE);
  // In "11 22 00 33", code 03 covers 11 22 and stands for the zero after them; 02 covers 33, and
  // its zero is not real because the input ends there.
  const CobsCase cases[] = {
      {"empty", "", Hex("01")},
      {"one zero", Hex("00"), Hex("01 01")},
      {"two zeros", Hex("00 00"), Hex("01 01 01")},
      {"zero inside", Hex("11 22 00 33"), Hex("03 11 22 02 33")},
      {"no zero", Hex("11 22 33 44"), Hex("05 11 22 33 44")},
      {"trailing zeros", Hex("11 00 00 00"), Hex("02 11 01 01 01")},
      {"254 non-zero", run254, Hex("FF") + run254},
      {"255 non-zero", ByteRun(0x01, 0xFF), Hex("FF") + run254 + Hex("02 FF")},
      {"254 non-zero then zero", run254 + Hex("00"), Hex("FF") + run254 + Hex("01 01")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(AsString(CobsEncode(c.decoded))), ToHex(c.encoded)) << c.name;
    std::vector<uint8_t> out;
    EXPECT_TRUE(CobsDecode(c.encoded, &out)) << c.name;
    EXPECT_EQ(ToHex(AsString(out)), ToHex(c.decoded)) << c.name;
  }
}

TEST(Cobs, DecodeRejectsInvalidChunks) {
  // Code 05 claims four data bytes where two remain. In the last chunk the first block has already
  // been written to `out` when the zero code is met, so only the return value is checked.
  const std::string invalid[] = {
      Hex("00"),           // a zero code
      Hex("05 11 22"),     // block runs past the end
      Hex("03 11 00"),     // zero inside a block
      Hex("02 11 00 01"),  // zero code after a valid block
  };
  for (const auto& chunk : invalid) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(CobsDecode(chunk, &out)) << ToHex(chunk);
  }
}

TEST(Cobs, DecodeAppendsWithoutClearing) {
  std::vector<uint8_t> out = {0xAA};
  ASSERT_TRUE(CobsDecode(Hex("02 11"), &out));
  EXPECT_EQ(ToHex(AsString(out)), "AA 11");
}

TEST(Cobs, RandomRoundTripStaysWithinBound) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 500; ++trial) {
    std::string data(rng() % 1200, '\0');
    // Even trials draw bytes from 1 to 255, so long runs cross the block limit; odd trials draw
    // from 0 to 3, so about one byte in four is zero.
    const bool sparse_zeros = trial % 2 == 0;
    for (char& c : data) c = static_cast<char>(sparse_zeros ? 1 + rng() % 255 : rng() % 4);
    const std::vector<uint8_t> encoded = CobsEncode(data);
    ASSERT_LE(encoded.size(), CobsMaxEncodedSize(data.size()));
    // A zero in the output could not be told from a delimiter.
    ASSERT_EQ(std::find(encoded.begin(), encoded.end(), 0), encoded.end());
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(CobsDecode(AsString(encoded), &decoded));
    ASSERT_EQ(AsString(decoded), data);
  }
}

}  // namespace
}  // namespace kelpo_schema::wire
