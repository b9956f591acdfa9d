// StreamDeframer: turns the bytes of one link, read in pieces of any size,
// into messages, and counts what it drops.
//
// Frames are cut at zero bytes. Empty chunks carry nothing and are skipped; a
// chunk that fails to unstuff or decode is dropped with one diagnostic line,
// and scanning goes on, so one bad frame never costs the frames after it.
// Bytes without a delimiter are held until one arrives, up to a cap: past it
// the held bytes are given up and reading resynchronises after the next zero.
// Feeding costs time in proportion to the bytes fed, however they are cut:
// held bytes are searched for a delimiter once, not again on every piece.
//
// Not thread-safe; one reader owns it.
#ifndef KELPO_TRANSPORT_STREAM_DEFRAMER_H_
#define KELPO_TRANSPORT_STREAM_DEFRAMER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "codec/message.h"
#include "transport/diagnostic_log.h"
#include "transport/frame_columns.h"

namespace kelpo_schema::transport {

using wire::Message;

// Bytes without a frame delimiter that the receive buffer holds before it
// gives them up as junk; far above any frame this system carries.
inline constexpr size_t kMaxRxBufferBytes = 4u << 20;

// What was dropped, by cause. Chunks for the first three, bytes for the last.
struct DeframeCounts {
  uint64_t bad_cobs = 0;        // the chunk did not unstuff
  uint64_t bad_frame = 0;       // too short, header length past the end, or CRC mismatch
  uint64_t bad_header = 0;      // CRC good, but the header did not parse
  uint64_t overflow_bytes = 0;  // given up at the cap, and skipped until the next zero
};

class StreamDeframer {
 public:
  // Diagnostic lines go to `log`, which must outlive the deframer.
  explicit StreamDeframer(size_t max_buffered_bytes = kMaxRxBufferBytes,
                          DiagnosticLog& log = ProcessDiagnosticLog())
      : max_buffered_bytes_(max_buffered_bytes), log_(&log) {}

  // The messages completed by `data`, in stream order. Partial frames carry
  // over to the next call.
  std::vector<Message> Feed(const uint8_t* data, size_t len);
  // Feed appending to `*out`, so that a reader can keep one vector, and its
  // capacity, across reads.
  void Feed(const uint8_t* data, size_t len, std::vector<Message>* out);

  // Forgets held bytes and any resynchronisation, as for a new link; the
  // counts stay.
  void Reset();

  // The start of a frame whose delimiter has not arrived; never holds a zero.
  const std::vector<uint8_t>& pending() const { return buffer_; }
  const DeframeCounts& counts() const { return counts_; }

  // The stateless core: every message whose chunk is complete in `buffer`,
  // which loses everything up to and including its last zero byte. Drops are
  // added to `counts` and reported to `log`. No cap: that is the caller's
  // carry-over policy.
  static std::vector<Message> CutFrames(std::vector<uint8_t>& buffer, DeframeCounts* counts,
                                        DiagnosticLog& log);
  // CutFrames appending to `*out`, unstuffing into a caller's `scratch` that
  // may keep its capacity from call to call.
  static void CutFrames(std::vector<uint8_t>& buffer, std::vector<uint8_t>& scratch,
                        DeframeCounts* counts, DiagnosticLog& log, std::vector<Message>* out);
  // CutFrames laid out as columns, on bytes it only reads: the same frames in
  // the same order, reported and counted the same, appended to `*out` as
  // rows. Returns the bytes CutFrames would have consumed (up to and
  // including the last zero byte). Allocates nothing per frame beyond the
  // columns' growth.
  static size_t CutFrameColumns(std::string_view stream, DeframeCounts* counts, DiagnosticLog& log,
                                FrameColumns* out);

 private:
  // Holds bytes that contain no delimiter, up to the cap.
  void Hold(const uint8_t* data, size_t len);

  const size_t max_buffered_bytes_;
  DiagnosticLog* const log_;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> scratch_;  // unstuffed frame bytes, reused from read to read
  bool skipping_junk_ = false;  // resynchronising at the next zero byte
  DeframeCounts counts_;
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_STREAM_DEFRAMER_H_
