#include "transport/framing.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "codec/cobs.h"
#include "codec/frame.h"

namespace kelpo_schema::transport {
namespace {

// Cuts `stream` at zero bytes, unstuffs each non-empty chunk and hands the
// frame bytes to `decode`, which returns its FrameStatus; failures are
// logged and the scan goes on. Returns the length up to and including the
// last zero byte.
template <typename DecodeFn>
size_t ScanFrames(std::string_view stream, DecodeFn decode) {
  std::vector<uint8_t> scratch;
  const auto* const begin = reinterpret_cast<const uint8_t*>(stream.data());
  const size_t size = stream.size();
  size_t scan = 0;

  while (scan < size) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(begin + scan, 0, size - scan));
    if (zero == nullptr) break;
    const size_t chunk_len = static_cast<size_t>(zero - (begin + scan));
    if (chunk_len > 0) {
      const std::string_view chunk(reinterpret_cast<const char*>(begin + scan), chunk_len);
      scratch.clear();
      if (!wire::CobsDecode(chunk, &scratch)) {
        std::fprintf(stderr, "kelpo-schema: COBS decode failed (%zu bytes)\n", chunk_len);
      } else {
        const std::string_view frame(reinterpret_cast<const char*>(scratch.data()), scratch.size());
        const wire::FrameStatus status = decode(frame);
        if (status != wire::FrameStatus::kOk) {
          std::fprintf(stderr, "kelpo-schema: frame decode dropped: %s\n",
                       wire::FrameStatusName(status));
        }
      }
    }
    scan += chunk_len + 1;
  }
  return scan;
}

std::string_view View(const std::vector<uint8_t>& buffer) {
  return {reinterpret_cast<const char*>(buffer.data()), buffer.size()};
}

}  // namespace

std::vector<uint8_t> EncodeFramed(const Message& message) {
  const std::string frame = wire::EncodeFrame(message);
  std::vector<uint8_t> stream = wire::CobsEncode(frame);
  stream.push_back(0);
  return stream;
}

std::vector<Message> ExtractFrames(std::vector<uint8_t>& buffer) {
  std::vector<Message> messages;
  ExtractFrames(buffer, &messages);
  return messages;
}

void ExtractFrames(std::vector<uint8_t>& buffer, std::vector<Message>* out) {
  const size_t consumed = ScanFrames(View(buffer), [out](std::string_view frame) {
    Message message;
    const wire::FrameStatus status = wire::DecodeFrame(frame, &message);
    if (status == wire::FrameStatus::kOk) out->push_back(std::move(message));
    return status;
  });
  // One move for the whole consumed prefix, not one per frame.
  if (consumed > 0) buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(consumed));
}

size_t ExtractFrameColumns(std::string_view stream, FrameColumns* out) {
  return ScanFrames(stream, [out](std::string_view frame) {
    wire::FrameView view;
    const wire::FrameStatus status = wire::DecodeFrameView(frame, &view);
    if (status == wire::FrameStatus::kOk) {
      out->Append(view.stream_id, view.seq, view.timestamp, view.payload);
    }
    return status;
  });
}

}  // namespace kelpo_schema::transport
