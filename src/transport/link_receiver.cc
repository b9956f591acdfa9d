#include "transport/link_receiver.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "transport/link.h"

namespace kelpo_schema::transport {
namespace {

constexpr size_t kReadChunkBytes = 4096;
// A read pass takes what the descriptor holds, up to this much, so that
// writing and Tick keep their turn under a peer that never pauses.
constexpr size_t kMaxReadBytesPerPass = 64 * 1024;

// One read as a recorder keeps it: the bytes, and when the host had them by
// its wall clock (so that a recording can be lined up with other logs).
Message RawChunk(const uint8_t* data, size_t len) {
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  Message chunk;
  chunk.timestamp.seconds = now_ns / 1000000000;
  chunk.timestamp.nanos = static_cast<int32_t>(now_ns % 1000000000);
  chunk.payload = wire::Payload(std::string_view(reinterpret_cast<const char*>(data), len));
  return chunk;
}

}  // namespace

LinkReceiver::LinkReceiver(Endpoint& source, DiagnosticLog& log)
    : source_(&source), deframer_(kMaxRxBufferBytes, log) {}

void LinkReceiver::HandEach(Endpoint::MessageHandler on_message) {
  on_message_ = std::move(on_message);
  on_batch_ = nullptr;
  receive_ = Receive::kFrames;
}

void LinkReceiver::HandBatches(Endpoint::BatchHandler on_batch, Receive receive) {
  on_batch_ = std::move(on_batch);
  on_message_ = nullptr;
  receive_ = receive;
}

void LinkReceiver::LinkOpened(bool replay) {
  link_is_replay_ = replay;
  replay_ended_ = false;
  deframer_.Reset();
}

bool LinkReceiver::ReadPass(int fd) {
  // A replay is read no faster than its consumer takes the frames.
  if (!DeliverReceived()) return false;
  if (replay_ended_) return true;
  // Reads until the descriptor would block (or the pass bound), then hands
  // everything over at once. Nothing waits for more bytes than are there.
  uint8_t buf[kReadChunkBytes];
  bool ended = false;
  for (size_t taken = 0; taken < kMaxReadBytesPerPass;) {
    const ssize_t n = ReadSome(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ended = true;
      break;
    }
    if (receive_ == Receive::kRawChunks) {
      received_.push_back(RawChunk(buf, static_cast<size_t>(n)));
      CountReceived(static_cast<uint64_t>(n), 0);
    } else {
      const size_t before = received_.size();
      deframer_.Feed(buf, static_cast<size_t>(n), &received_);
      CountReceived(static_cast<uint64_t>(n), received_.size() - before);
    }
    taken += static_cast<size_t>(n);
  }
  // Frames that arrived before the link ended are still delivered, first.
  const bool all_taken = DeliverReceived();
  if (!ended) return false;
  if (!all_taken) {
    replay_ended_ = true;  // ended once the consumer has taken the rest
    return false;
  }
  return true;
}

bool LinkReceiver::DeliverReceived() {
  if (received_.empty()) return true;
  if (on_replay_ && link_is_replay_) {
    received_taken_ = on_replay_(received_, received_taken_);
    if (received_taken_ < received_.size()) return false;
  } else if (received_taken_ != 0) {
    // The rest of a replay's backlog, after the link changed to a live one.
    received_.erase(received_.begin(), received_.begin() + static_cast<ptrdiff_t>(received_taken_));
    received_taken_ = 0;
    return DeliverReceived();
  } else if (on_batch_) {
    on_batch_(received_, source_);
  } else if (on_message_) {
    for (Message& m : received_) on_message_(std::move(m), source_);
  }
  received_.clear();
  received_taken_ = 0;
  return true;
}

void LinkReceiver::CountReceived(uint64_t bytes, uint64_t frames) {
  // One writer: plain stores of running totals, never a read-modify-write.
  constexpr auto kRelaxed = std::memory_order_relaxed;
  bytes_in_.store(bytes_in_.load(kRelaxed) + bytes, kRelaxed);
  frames_in_.store(frames_in_.load(kRelaxed) + frames, kRelaxed);
}

void LinkReceiver::FillStats(EndpointStats* stats) const {
  constexpr auto kRelaxed = std::memory_order_relaxed;
  stats->frames_in = frames_in_.load(kRelaxed);
  stats->bytes_in = bytes_in_.load(kRelaxed);
  const DeframeCounts dropped = deframer_.counts();
  stats->bad_cobs = dropped.bad_cobs;
  stats->bad_frame = dropped.bad_frame;
  stats->bad_header = dropped.bad_header;
  stats->overflow_bytes = dropped.overflow_bytes;
}

}  // namespace kelpo_schema::transport
