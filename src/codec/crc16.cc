#include "codec/crc16.h"

#include <array>
#include <cstring>

namespace kelpo_schema::wire {
namespace {

constexpr uint16_t kPolynomial = 0x1021;
constexpr int kSlices = 8;

// kTables[0][i] is the register after shifting byte i through a zeroed
// register; kTables[k][i] is the same byte followed by k zero bytes. The
// extra slices let the loop fold eight bytes per step, which matters because
// the checksum dominates the decode cost of large frames.
using Tables = std::array<std::array<uint16_t, 256>, kSlices>;

constexpr Tables MakeTables() {
  Tables t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t reg = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 0x8000) ? static_cast<uint16_t>((reg << 1) ^ kPolynomial)
                           : static_cast<uint16_t>(reg << 1);
    }
    t[0][i] = reg;
  }
  for (int k = 1; k < kSlices; ++k) {
    for (int i = 0; i < 256; ++i) {
      const uint16_t prev = t[k - 1][i];
      t[k][i] = static_cast<uint16_t>((prev << 8) ^ t[0][prev >> 8]);
    }
  }
  return t;
}

constexpr Tables kTables = MakeTables();
static_assert(kTables[0][1] == 0x1021 && kTables[0][255] == 0x1EF0);

inline uint16_t Step(uint16_t reg, uint8_t byte) {
  return static_cast<uint16_t>((reg << 8) ^ kTables[0][(reg >> 8) ^ byte]);
}

}  // namespace

uint16_t Crc16(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint16_t reg = 0xFFFF;
  // The register folds into the first two bytes of each block; by linearity
  // the block's contribution is the XOR of each byte's table at its distance
  // from the block's end.
  while (len >= kSlices) {
    const uint8_t b0 = static_cast<uint8_t>(p[0] ^ (reg >> 8));
    const uint8_t b1 = static_cast<uint8_t>(p[1] ^ (reg & 0xFF));
    reg = kTables[7][b0] ^ kTables[6][b1] ^ kTables[5][p[2]] ^
          kTables[4][p[3]] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^
          kTables[1][p[6]] ^ kTables[0][p[7]];
    p += kSlices;
    len -= kSlices;
  }
  while (len-- > 0) reg = Step(reg, *p++);
  return reg;
}

}  // namespace kelpo_schema::wire
