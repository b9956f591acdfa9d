#include "transport/stream_deframer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "codec/cobs.h"
#include "codec/frame.h"

namespace kelpo_schema::transport {
namespace {

// The unstuffing buffer a deframer keeps between reads, at most.
constexpr size_t kKeptScratchBytes = 64 * 1024;

// The shortest stream form of a frame that can decode: its smallest frame
// (length byte and CRC) stuffed, plus the delimiter.
constexpr size_t kMinFramedBytes = wire::kFrameOverheadBytes + 2;

// Cuts `stream` at zero bytes and unstuffs each non-empty chunk into
// `scratch`; `decode(frame, start, end)` turns the frame bytes of the chunk
// at [start, end) of `stream` (end past its delimiter) into its caller's
// output and returns the status. Every dropped chunk is reported, counted by
// cause in `counts` (a DeframeCounts, or the deframer's shared ones) and
// passed to `bad(start, length, reason)`. A chunk longer than `max_chunk` is
// an overflow, as it would have been had it come in pieces and been held.
// Returns the length up to and including the last zero byte.
template <typename Counts, typename DecodeFn, typename BadFn>
size_t ScanChunks(std::string_view stream, size_t max_chunk, std::vector<uint8_t>& scratch, Counts* counts,
                  DiagnosticLog& log, DecodeFn decode, BadFn bad) {
  const auto* const begin = reinterpret_cast<const uint8_t*>(stream.data());
  const size_t size = stream.size();
  size_t scan = 0;

  while (scan < size) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(begin + scan, 0, size - scan));
    if (zero == nullptr) break;
    const size_t chunk_start = scan;
    const size_t chunk_len = static_cast<size_t>(zero - (begin + scan));
    scan += chunk_len + 1;
    if (chunk_len == 0) continue;
    if (chunk_len > max_chunk) {
      log.Emitf("kelpo-schema: receive buffer overflow, discarded %zu bytes without a frame delimiter\n",
                chunk_len);
      counts->overflow_bytes += chunk_len;
      bad(chunk_start, chunk_len, "overflow");
      continue;
    }
    scratch.clear();
    // Unstuffing never lengthens a chunk: one reservation instead of a
    // regrowth per 254-byte block of a large frame.
    scratch.reserve(chunk_len);
    if (!wire::CobsDecode(std::string_view(reinterpret_cast<const char*>(zero - chunk_len), chunk_len),
                          &scratch)) {
      log.Emitf("kelpo-schema: COBS decode failed (%zu bytes)\n", chunk_len);
      ++counts->bad_cobs;
      bad(chunk_start, chunk_len, "cobs");
      continue;
    }
    const wire::FrameStatus status = decode(
        std::string_view(reinterpret_cast<const char*>(scratch.data()), scratch.size()), chunk_start, scan);
    if (status == wire::FrameStatus::kOk) continue;
    log.Emitf("kelpo-schema: frame decode dropped: %s\n", wire::FrameStatusName(status));
    if (status == wire::FrameStatus::kHeaderParseError) {
      ++counts->bad_header;
    } else {
      ++counts->bad_frame;
    }
    bad(chunk_start, chunk_len, wire::FrameStatusName(status));
  }
  return scan;
}

// For the stateless cuts, which keep no dropped chunks.
void IgnoreBad(size_t, size_t, const char*) {}

// At most one frame per zero byte, and no frame from fewer than
// kMinFramedBytes bytes of stream, however many zeros a hostile stream holds.
size_t MaxFramesIn(std::string_view stream) {
  if (stream.empty()) return 0;  // its data() may be null, which memchr must not get
  const char* at = stream.data();
  const char* const end = at + stream.size();
  size_t zeros = 0;
  // memchr, not std::count: it skips a frame's bytes many at a time.
  while ((at = static_cast<const char*>(std::memchr(at, 0, static_cast<size_t>(end - at)))) != nullptr) {
    ++zeros;
    ++at;
  }
  return std::min(zeros, stream.size() / kMinFramedBytes);
}

}  // namespace

std::vector<Message> ExtractFrames(std::vector<uint8_t>& buffer, DiagnosticLog& log) {
  DeframeCounts dropped;  // the diagnostic lines are all a caller of this sees
  return StreamDeframer::CutFrames(buffer, &dropped, log);
}

size_t ExtractFrameColumns(std::string_view stream, FrameColumns* out, DiagnosticLog& log) {
  DeframeCounts dropped;  // as for ExtractFrames
  return StreamDeframer::CutFrameColumns(stream, &dropped, log, out);
}

std::vector<Message> StreamDeframer::CutFrames(std::vector<uint8_t>& buffer,
                                               DeframeCounts* counts, DiagnosticLog& log) {
  std::vector<Message> messages;
  std::vector<uint8_t> scratch;
  CutFrames(buffer, scratch, counts, log, &messages);
  return messages;
}

void StreamDeframer::CutFrames(std::vector<uint8_t>& buffer, std::vector<uint8_t>& scratch,
                               DeframeCounts* counts, DiagnosticLog& log,
                               std::vector<Message>* out) {
  const std::string_view stream(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  const size_t consumed = ScanChunks(
      stream, SIZE_MAX, scratch, counts, log,
      [out](std::string_view frame, size_t, size_t) {
        Message message;
        const wire::FrameStatus status = wire::DecodeFrame(frame, &message);
        if (status == wire::FrameStatus::kOk) out->push_back(std::move(message));
        return status;
      },
      IgnoreBad);
  // One move for the whole consumed prefix, not one per frame.
  if (consumed > 0) buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(consumed));
}

size_t StreamDeframer::CutFrameColumns(std::string_view stream, DeframeCounts* counts,
                                       DiagnosticLog& log, FrameColumns* out) {
  // Room for every frame the stream can hold, made once: columns grown frame
  // by frame are copied again at each doubling, into fresh pages that each
  // cost a fault. The payloads of a stream never outgrow the stream, and each
  // frame ends at a zero byte.
  out->Reserve(MaxFramesIn(stream), stream.size());
  std::vector<uint8_t> scratch;
  const size_t consumed = ScanChunks(
      stream, SIZE_MAX, scratch, counts, log,
      [out](std::string_view frame, size_t, size_t) {
        wire::FrameView view;
        const wire::FrameStatus status = wire::DecodeFrameView(frame, &view);
        if (status == wire::FrameStatus::kOk) {
          out->Append(view.stream_id, view.seq, view.timestamp, view.payload);
        }
        return status;
      },
      IgnoreBad);
  // A stream of junk, or of frames with tiny payloads, used little of it.
  out->ReleaseUnusedRoom();
  return consumed;
}

template <typename Cut>
void StreamDeframer::FeedWith(const uint8_t* data, size_t len, Cut cut) {
  fed_ += len;
  const uint8_t* const end = data + len;  // at offset fed_
  if (skipping_junk_) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(data, 0, len));
    const size_t junk = zero == nullptr ? len : static_cast<size_t>(zero - data);
    counts_.overflow_bytes += junk;
    run_length_ += junk;
    if (zero == nullptr) return;
    EndOverflowRun();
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
    return;
  }
  // Cut up to and including the last delimiter; the rest is a new tail.
  const size_t through = static_cast<size_t>(last_zero + 1 - data);
  buffer_.insert(buffer_.end(), data, data + through);
  const uint64_t buffer_at = fed_ - static_cast<uint64_t>(end - (last_zero + 1)) - buffer_.size();
  const size_t consumed =
      cut(std::string_view(reinterpret_cast<const char*>(buffer_.data()), buffer_.size()), buffer_at);
  // One move for the whole consumed prefix, not one per frame.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(consumed));
  // Kept for the next read, but not at the size of a rare huge frame.
  if (scratch_.capacity() > kKeptScratchBytes) scratch_ = {};
  Hold(data + through, len - through);
}

std::vector<Message> StreamDeframer::Feed(const uint8_t* data, size_t len) {
  std::vector<Message> messages;
  Feed(data, len, &messages);
  return messages;
}

void StreamDeframer::Feed(const uint8_t* data, size_t len, std::vector<Message>* out) {
  FeedWith(data, len, [this, out](std::string_view stream, uint64_t at) {
    return ScanChunks(
        stream, max_buffered_bytes_, scratch_, &counts_, *log_,
        [out](std::string_view frame, size_t, size_t) {
          Message message;
          const wire::FrameStatus status = wire::DecodeFrame(frame, &message);
          if (status == wire::FrameStatus::kOk) out->push_back(std::move(message));
          return status;
        },
        [this, at](size_t start, size_t length, const char* reason) { NoteBad(at + start, length, reason); });
  });
}

void StreamDeframer::FeedColumns(const uint8_t* data, size_t len, FrameColumns* out) {
  FeedWith(data, len, [this, out](std::string_view stream, uint64_t at) {
    // Room made once, as in CutFrameColumns, for the located columns too.
    const size_t most = MaxFramesIn(stream);
    out->Reserve(most, stream.size());
    out->stream_start.reserve(out->stream_start.size() + most);
    out->stream_end.reserve(out->stream_end.size() + most);
    const size_t consumed = ScanChunks(
        stream, max_buffered_bytes_, scratch_, &counts_, *log_,
        [out, at](std::string_view frame, size_t start, size_t end) {
          wire::FrameView view;
          const wire::FrameStatus status = wire::DecodeFrameView(frame, &view);
          if (status == wire::FrameStatus::kOk) {
            out->Append(view.stream_id, view.seq, view.timestamp, view.payload);
            out->stream_start.push_back(at + start);
            out->stream_end.push_back(at + end);
          }
          return status;
        },
        [this, at](size_t start, size_t length, const char* reason) { NoteBad(at + start, length, reason); });
    out->ReleaseUnusedRoom();
    return consumed;
  });
}

void StreamDeframer::Hold(const uint8_t* data, size_t len) {
  buffer_.insert(buffer_.end(), data, data + len);
  if (buffer_.size() <= max_buffered_bytes_) return;
  // A peer that never sends a delimiter must not grow memory without limit.
  // What is buffered cannot be a frame of this system: give it up and start
  // again after the next zero byte. The run is told once it ends, whole.
  counts_.overflow_bytes += buffer_.size();
  run_offset_ = fed_ - buffer_.size();
  run_length_ = buffer_.size();
  buffer_.clear();
  buffer_.shrink_to_fit();
  skipping_junk_ = true;
}

void StreamDeframer::NoteBad(uint64_t offset, uint64_t length, const char* reason) {
  if (!keep_bad_chunks_ || length == 0) return;
  bad_chunks_.push_back(BadChunk{offset, length, reason});
}

void StreamDeframer::EndOverflowRun() {
  log_->Emitf("kelpo-schema: receive buffer overflow, discarded %llu bytes without a frame delimiter\n",
              static_cast<unsigned long long>(run_length_));
  NoteBad(run_offset_, run_length_, "overflow");
  skipping_junk_ = false;
  run_length_ = 0;
}

DeframeCounts StreamDeframer::counts() const {
  constexpr auto kRelaxed = std::memory_order_relaxed;
  DeframeCounts counts;
  counts.bad_cobs = counts_.bad_cobs.load(kRelaxed);
  counts.bad_frame = counts_.bad_frame.load(kRelaxed);
  counts.bad_header = counts_.bad_header.load(kRelaxed);
  counts.overflow_bytes = counts_.overflow_bytes.load(kRelaxed);
  return counts;
}

std::vector<BadChunk> StreamDeframer::TakeBadChunks() {
  std::vector<BadChunk> taken;
  taken.swap(bad_chunks_);
  return taken;
}

void StreamDeframer::Reset() {
  buffer_.clear();
  Finish();
}

void StreamDeframer::Finish() {
  if (skipping_junk_) EndOverflowRun();
}

}  // namespace kelpo_schema::transport
