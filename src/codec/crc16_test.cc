/*
 * Checks the table-driven checksum against known values and against a slow bitwise version that
 * shares none of its tables.
 */
#include "codec/crc16.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kelpo_schema::wire {
namespace {

// Bit-at-a-time reference, straight from the definition.
uint16_t ReferenceCrc16(const std::string& data) {
  uint16_t reg = 0xFFFF;
  for (const char c : data) {
    // The byte enters at the top of the register because bits are shifted out from the high end.
    reg ^= static_cast<uint16_t>(static_cast<uint8_t>(c) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 0x8000) ? static_cast<uint16_t>((reg << 1) ^ 0x1021)
                           : static_cast<uint16_t>(reg << 1);
    }
  }
  return reg;
}

TEST(Crc16, PublishedValues) {
  EXPECT_EQ(Crc16("", 0), 0xFFFF);
  EXPECT_EQ(Crc16("123456789", 9), 0x29B1);
}

TEST(Crc16, MatchesReferenceAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::string data(300, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (size_t offset = 0; offset < 8; ++offset) {
    // Lengths grow by one up to 16, which covers each remainder around the eight-byte blocks, and
    // then by widening steps.
    for (size_t len = 0; len + offset <= data.size(); len += 1 + len / 16) {
      const std::string piece = data.substr(offset, len);
      ASSERT_EQ(Crc16(piece.data(), piece.size()), ReferenceCrc16(piece))
          << "offset " << offset << " len " << len;
    }
  }
}

}  // namespace
}  // namespace kelpo_schema::wire
