/*
 * Converts between a Message and its frame bytes, with nanopb for the header and Crc16 for the
 * checksum. Decoding checks the size, then the header length, then the CRC, and only then parses,
 * so each step reads bytes the earlier ones have bounded. Output is written after the last check,
 * and DecodeFrame adds a payload copy to DecodeFrameView.
 */
#include "codec/frame.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <utility>

#include "codec/crc16.h"
#include "kelpo_schema/v1/wire/header.pb.h"

namespace kelpo_schema::wire {

// Ties the constant to the generated header: a schema change that alters the maximum size stops
// the build. The encode buffer and the one-byte length both rely on it.
static_assert(kelpo_schema_v1_wire_Header_size == kMaxHeaderBytes);

std::string EncodeFrame(const Message& message) {
  kelpo_schema_v1_wire_Header header = kelpo_schema_v1_wire_Header_init_zero;
  header.stream_id = message.stream_id;
  header.seq = message.seq;
  // The timestamp is always written, even when zero, so the smallest header
  // is the two bytes 1A 00 rather than nothing.
  header.has_timestamp = true;
  header.timestamp.seconds = message.timestamp.seconds;
  header.timestamp.nanos = message.timestamp.nanos;

  uint8_t header_bytes[kMaxHeaderBytes];
  pb_ostream_t stream = pb_ostream_from_buffer(header_bytes, sizeof header_bytes);
  // Cannot fail: the buffer holds the largest possible header.
  (void)pb_encode(&stream, kelpo_schema_v1_wire_Header_fields, &header);
  const size_t header_len = stream.bytes_written;

  const std::string& payload = message.payload.str();
  std::string frame;
  // This is the exact final size, so the appends below do not reallocate.
  frame.reserve(header_len + payload.size() + kFrameOverheadBytes);
  frame.push_back(static_cast<char>(header_len));
  frame.append(reinterpret_cast<const char*>(header_bytes), header_len);
  frame.append(payload);
  // Taken before its own two bytes are appended, so it covers the length byte, header and payload.
  const uint16_t crc = Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<char>(crc & 0xFF));
  frame.push_back(static_cast<char>(crc >> 8));
  return frame;
}

FrameStatus DecodeFrameView(std::string_view frame, FrameView* out) {
  // The smallest frame is a zero length byte and a CRC. This also keeps the reads of bytes[0] and
  // the last two bytes in range.
  if (frame.size() < kFrameOverheadBytes) return FrameStatus::kFrameTooShort;
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
  const size_t header_len = bytes[0];
  // Adding on the left avoids an unsigned subtraction that could wrap. A length byte of 5 in a
  // 7-byte frame fails, since 5 + 3 is 8.
  if (header_len + kFrameOverheadBytes > frame.size()) {
    return FrameStatus::kHeaderLenOverflow;
  }
  const size_t crc_at = frame.size() - 2;
  const uint16_t stored = static_cast<uint16_t>(bytes[crc_at] | (bytes[crc_at + 1] << 8));
  if (stored != Crc16(bytes, crc_at)) return FrameStatus::kCrcMismatch;

  // Fields absent from the header keep these zeros, so a header without a timestamp gives 0
  // seconds and 0 nanos.
  kelpo_schema_v1_wire_Header header = kelpo_schema_v1_wire_Header_init_zero;
  pb_istream_t stream = pb_istream_from_buffer(bytes + 1, header_len);
  if (!pb_decode(&stream, kelpo_schema_v1_wire_Header_fields, &header)) {
    return FrameStatus::kHeaderParseError;
  }

  out->stream_id = header.stream_id;
  out->seq = header.seq;
  out->timestamp.seconds = header.timestamp.seconds;
  out->timestamp.nanos = header.timestamp.nanos;
  const size_t payload_at = 1 + header_len;
  // With a 10-byte header in a 16-byte frame, the payload starts at 11 and the CRC at 14, which
  // leaves 3 bytes.
  out->payload = frame.substr(payload_at, crc_at - payload_at);
  return FrameStatus::kOk;
}

FrameStatus DecodeFrame(std::string_view frame, Message* out) {
  FrameView view;
  const FrameStatus status = DecodeFrameView(frame, &view);
  if (status != FrameStatus::kOk) return status;
  // The copy comes first: if it cannot be allocated, *out is still whole.
  Payload payload(view.payload);
  out->stream_id = view.stream_id;
  out->seq = view.seq;
  out->timestamp = view.timestamp;
  // Non-null even for zero bytes, because the view constructor always makes a string.
  out->payload = std::move(payload);
  return FrameStatus::kOk;
}

const char* FrameStatusName(FrameStatus status) {
  // Values outside the enumeration match no case and fall through to "unknown".
  switch (status) {
    case FrameStatus::kOk: return "ok";
    case FrameStatus::kFrameTooShort: return "frame_too_short";
    case FrameStatus::kHeaderLenOverflow: return "header_len_overflow";
    case FrameStatus::kCrcMismatch: return "crc_mismatch";
    case FrameStatus::kHeaderParseError: return "header_parse_error";
  }
  return "unknown";
}

}  // namespace kelpo_schema::wire
