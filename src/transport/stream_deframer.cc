#include "transport/stream_deframer.h"

#include <cstring>
#include <string_view>

#include "codec/cobs.h"
#include "codec/frame.h"

namespace kelpo_schema::transport {
namespace {

// Decodes one chunk between delimiters into `messages`, or logs and counts
// why it was dropped.
void DecodeChunk(std::string_view chunk, std::vector<uint8_t>& scratch,
                 std::vector<Message>& messages, DeframeCounts* counts, DiagnosticLog& log) {
  scratch.clear();
  if (!wire::CobsDecode(chunk, &scratch)) {
    log.Emitf("kelpo-schema: COBS decode failed (%zu bytes)\n", chunk.size());
    ++counts->bad_cobs;
    return;
  }
  Message message;
  const std::string_view frame(reinterpret_cast<const char*>(scratch.data()), scratch.size());
  const wire::FrameStatus status = wire::DecodeFrame(frame, &message);
  if (status == wire::FrameStatus::kOk) {
    messages.push_back(std::move(message));
    return;
  }
  log.Emitf("kelpo-schema: frame decode dropped: %s\n", wire::FrameStatusName(status));
  if (status == wire::FrameStatus::kHeaderParseError) {
    ++counts->bad_header;
  } else {
    ++counts->bad_frame;
  }
}

}  // namespace

std::vector<Message> StreamDeframer::CutFrames(std::vector<uint8_t>& buffer,
                                               DeframeCounts* counts, DiagnosticLog& log) {
  std::vector<Message> messages;
  std::vector<uint8_t> scratch;
  const uint8_t* const begin = buffer.data();
  const size_t size = buffer.size();
  size_t scan = 0;

  while (scan < size) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(begin + scan, 0, size - scan));
    if (zero == nullptr) break;
    const size_t chunk_len = static_cast<size_t>(zero - (begin + scan));
    if (chunk_len > 0) {
      DecodeChunk(std::string_view(reinterpret_cast<const char*>(begin + scan), chunk_len),
                  scratch, messages, counts, log);
    }
    scan += chunk_len + 1;
  }

  // One move for the whole consumed prefix, not one per frame.
  if (scan > 0) buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(scan));
  return messages;
}

std::vector<Message> StreamDeframer::Feed(const uint8_t* data, size_t len) {
  if (skipping_junk_) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(data, 0, len));
    const size_t junk = zero == nullptr ? len : static_cast<size_t>(zero - data);
    counts_.overflow_bytes += junk;
    if (zero == nullptr) return {};
    skipping_junk_ = false;
    len -= junk + 1;
    data = zero + 1;
  }
  // Only the new bytes are searched for the last delimiter: what is held has
  // none. Without one they are just held, so a long run without delimiters,
  // fed in small pieces, is not rescanned piece after piece.
  const uint8_t* last_zero = nullptr;
  for (size_t left = len; left > 0;) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(data + len - left, 0, left));
    if (zero == nullptr) break;
    last_zero = zero;
    left = static_cast<size_t>(data + len - (zero + 1));
  }
  if (last_zero == nullptr) {
    Hold(data, len);
    return {};
  }
  // Cut up to and including the last delimiter; the rest is a new tail.
  const size_t through = static_cast<size_t>(last_zero + 1 - data);
  buffer_.insert(buffer_.end(), data, data + through);
  std::vector<Message> messages = CutFrames(buffer_, &counts_, *log_);
  Hold(data + through, len - through);
  return messages;
}

void StreamDeframer::Hold(const uint8_t* data, size_t len) {
  buffer_.insert(buffer_.end(), data, data + len);
  if (buffer_.size() <= max_buffered_bytes_) return;
  // A peer that never sends a delimiter must not grow memory without limit.
  // What is buffered cannot be a frame of this system: give it up and start
  // again after the next zero byte.
  log_->Emitf("kelpo-schema: receive buffer overflow, discarded %zu bytes without a frame delimiter\n",
              buffer_.size());
  counts_.overflow_bytes += buffer_.size();
  buffer_.clear();
  buffer_.shrink_to_fit();
  skipping_junk_ = true;
}

void StreamDeframer::Reset() {
  buffer_.clear();
  skipping_junk_ = false;
}

}  // namespace kelpo_schema::transport
