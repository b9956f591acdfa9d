// Consistent Overhead Byte Stuffing: rewrites bytes so that they contain no
// zero, at a cost of at most one byte in 254 plus one.
//
// The encoding is a series of blocks: a code byte c (1..255) and c-1 non-zero
// data bytes. A block with c < 255 stands for its data and one zero, except at
// the very end of the input; a block with c = 255 stands for its data alone.
#ifndef KELPO_CODEC_COBS_H_
#define KELPO_CODEC_COBS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kelpo_schema::wire {

// Worst-case encoded size of `n` input bytes.
constexpr size_t CobsMaxEncodedSize(size_t n) { return n + n / 254 + 1; }

// The stuffed form of `in`, without a delimiter. Never empty.
std::vector<uint8_t> CobsEncode(std::string_view in);

// Decodes one chunk (without its delimiter) and appends the result to `*out`.
// Returns false on an invalid encoding, after which `*out` may hold part of
// the decoded bytes. An empty chunk decodes to nothing.
[[nodiscard]] bool CobsDecode(std::string_view in, std::vector<uint8_t>* out);

}  // namespace kelpo_schema::wire

#endif  // KELPO_CODEC_COBS_H_
