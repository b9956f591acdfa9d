// StreamDeframer: turns the bytes of one link, read in pieces of any size,
// into messages, and counts what it drops.
//
// Frames are cut at zero bytes. Empty chunks carry nothing and are skipped; a
// chunk that fails to unstuff or decode is dropped with one diagnostic line,
// and scanning goes on, so one bad frame never costs the frames after it.
// Bytes without a delimiter are held until one arrives, up to a cap: past it
// the held bytes are given up and reading resynchronises after the next zero.
// Such a run, from its first byte to that zero (or to a Reset or Finish), is
// one overflow, however the stream was cut into pieces: one diagnostic line
// and one dropped chunk, told when the run ends, with the run's length.
// Feeding costs time in proportion to the bytes fed, however they are cut:
// held bytes are searched for a delimiter once, not again on every piece.
//
// Positions are offsets in everything fed so far (a capture file's offsets,
// when the file is fed from its start): FeedColumns gives each frame's, and
// with bad-chunk reporting on, each dropped chunk is kept with its own.
//
// One feeding thread owns it; counts() may be read from any thread.
#ifndef KELPO_TRANSPORT_STREAM_DEFRAMER_H_
#define KELPO_TRANSPORT_STREAM_DEFRAMER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "codec/message.h"
#include "transport/diagnostic_log.h"
#include "transport/frame_columns.h"
#include "transport/framing.h"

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

// A chunk the deframer dropped: where it lay in the fed stream, how many
// bytes it had (its delimiter excluded), and why.
struct BadChunk {
  uint64_t offset = 0;
  uint64_t length = 0;
  // "cobs" (did not unstuff), a wire::FrameStatusName ("crc_mismatch", ...),
  // or "overflow" (bytes given up at the cap, and skipped to the next zero);
  // a static string.
  const char* reason = "";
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
  // Feed laid out as columns appended to `*out`, each frame located: its
  // stream_start (its first byte) and stream_end (just past its delimiter).
  void FeedColumns(const uint8_t* data, size_t len, FrameColumns* out);

  // Keeps every dropped chunk, from now on, for TakeBadChunks. Off by
  // default: a caller that never takes them must not accumulate them.
  void KeepBadChunks(bool keep) { keep_bad_chunks_ = keep; }
  // The chunks dropped since the last call, in stream order (an overflow
  // run once it has ended).
  std::vector<BadChunk> TakeBadChunks();
  // Bytes fed since construction: the offset the next byte fed will have.
  uint64_t fed() const { return fed_; }

  // Forgets held bytes and any resynchronisation, as for a new link; the
  // counts stay. An overflow run ends here.
  void Reset();
  // The stream has ended: an overflow run still open ends here. Feeding
  // after it goes on with the same stream.
  void Finish();

  // The start of a frame whose delimiter has not arrived; never holds a zero.
  const std::vector<uint8_t>& pending() const { return buffer_; }
  // What was dropped since construction; any thread.
  DeframeCounts counts() const;

  // The stateless cut (ExtractFrames is it without counts): every message
  // whose chunk is complete in `buffer`, which loses everything up to and
  // including its last zero byte. Drops are added to `counts` and reported
  // to `log`. No cap: that is the caller's carry-over policy.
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
  // The common part of Feed and FeedColumns: `cut(stream, offset)` cuts the
  // complete chunks of `stream`, which starts at `offset` in the fed stream,
  // and returns the bytes it consumed.
  template <typename Cut>
  void FeedWith(const uint8_t* data, size_t len, Cut cut);
  // Holds bytes that contain no delimiter, up to the cap; they end the bytes fed.
  void Hold(const uint8_t* data, size_t len);
  void NoteBad(uint64_t offset, uint64_t length, const char* reason);
  // The overflow run being skipped ends: its line and its chunk.
  void EndOverflowRun();

  // DeframeCounts that the feeding thread adds to while others read them.
  struct SharedCounts {
    std::atomic<uint64_t> bad_cobs{0};
    std::atomic<uint64_t> bad_frame{0};
    std::atomic<uint64_t> bad_header{0};
    std::atomic<uint64_t> overflow_bytes{0};
  };

  const size_t max_buffered_bytes_;
  DiagnosticLog* const log_;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> scratch_;  // unstuffed frame bytes, reused from read to read
  bool skipping_junk_ = false;  // resynchronising at the next zero byte
  // While skipping: where the run began in the fed stream, and its bytes so far.
  uint64_t run_offset_ = 0;
  uint64_t run_length_ = 0;
  SharedCounts counts_;
  uint64_t fed_ = 0;
  bool keep_bad_chunks_ = false;
  std::vector<BadChunk> bad_chunks_;
};

// ExtractFrames laid out as columns, on bytes it only reads: the same frames
// in the same order, reported the same, appended to `*out` as rows. Returns
// the bytes consumed (up to and including the last zero byte), which
// ExtractFrames would have removed. Allocates nothing per frame beyond the
// columns' growth.
size_t ExtractFrameColumns(std::string_view stream, FrameColumns* out,
                           DiagnosticLog& log = ProcessDiagnosticLog());

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_STREAM_DEFRAMER_H_
