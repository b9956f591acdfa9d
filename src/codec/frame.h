// Frame codec: one Message as a byte string.
//
//   [H: 1 byte][Header: H bytes, protobuf][payload: N bytes][CRC-16: 2 bytes LE]
//
// The CRC covers everything before it. The payload length is not stored: it
// is whatever lies between the header and the CRC. All functions are
// reentrant and keep no state.
#ifndef KELPO_CODEC_FRAME_H_
#define KELPO_CODEC_FRAME_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/message.h"

namespace kelpo_schema::wire {

// Largest encoded Header: two 5-byte varints, and a Timestamp whose negative
// members take 10-byte varints.
inline constexpr size_t kMaxHeaderBytes = 36;
// Length byte plus CRC.
inline constexpr size_t kFrameOverheadBytes = 3;

enum class FrameStatus : uint8_t {
  kOk = 0,
  kFrameTooShort = 1,
  kHeaderLenOverflow = 2,
  kCrcMismatch = 3,
  kHeaderParseError = 4,
};

// The frame bytes of `message` (header, payload, CRC). Ignores the transport
// hints and `framed_cache`. Fails only on memory exhaustion.
std::string EncodeFrame(const Message& message);

// A checked frame's header fields and a view of its payload bytes, which
// point into the frame that was decoded.
struct FrameView {
  uint32_t stream_id = 0;
  uint32_t seq = 0;
  Timestamp timestamp;
  std::string_view payload;
};

// The checks and header decoding of DecodeFrame without copying the payload:
// for callers that lay many frames out in their own storage. On any result
// but kOk `*out` is unchanged.
[[nodiscard]] FrameStatus DecodeFrameView(std::string_view frame, FrameView* out);

// Checks and decodes one frame. On kOk sets stream_id, seq, timestamp and a
// non-null payload of `*out`; on any other result `*out` is unchanged. The
// hints and `framed_cache` of `*out` are never touched.
[[nodiscard]] FrameStatus DecodeFrame(std::string_view frame, Message* out);

// Static text for a status; "unknown" outside the enumeration.
const char* FrameStatusName(FrameStatus status);

}  // namespace kelpo_schema::wire

#endif  // KELPO_CODEC_FRAME_H_
