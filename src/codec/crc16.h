// CRC-16/CCITT-FALSE: polynomial 0x1021, MSB first, initial 0xFFFF, no final
// XOR. Check value over "123456789" is 0x29B1; the empty input gives 0xFFFF.
#ifndef KELPO_CODEC_CRC16_H_
#define KELPO_CODEC_CRC16_H_

#include <cstddef>
#include <cstdint>

namespace kelpo_schema::wire {

uint16_t Crc16(const void* data, size_t len);

}  // namespace kelpo_schema::wire

#endif  // KELPO_CODEC_CRC16_H_
