/*
 * Feeds hand-built byte streams to a StreamDeframer and checks the messages, held bytes, counts,
 * log lines and located drops that come out. Small helpers build good and damaged chunks and
 * reduce results to sequence numbers or text, so that one comparison covers both content and
 * order. A table runs single situations; other tests cut one stream at many places and expect the
 * same answer each time. The RecordingLog is declared before the deframers that write to it,
 * because the log must outlive them.
 */
#include "transport/stream_deframer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/cobs.h"
#include "codec/frame.h"
#include "testing/bytes.h"
#include "testing/recording_log.h"
#include "transport/framing.h"

namespace kelpo_schema::transport {
namespace {

using Bytes = std::vector<uint8_t>;
using kelpo_schema::testing::FrameAround;
using kelpo_schema::testing::Hex;
using kelpo_schema::testing::HexVec;
using kelpo_schema::testing::RecordingLog;

// The payload is `seq` bytes long, so frames with different numbers also differ in length, and the
// location checks must work from each frame's own size.
Bytes Good(uint32_t seq) {
  Message m;
  m.stream_id = 7;
  m.seq = seq;
  m.payload = wire::Payload(std::string(seq, 'p'));
  return EncodeFramed(m);
}

// `frame` stuffed and delimited, whatever it holds.
Bytes Stuffed(const std::string& frame) {
  // Stuffing removes the zeros inside `frame`, so the one pushed after it is the only delimiter
  // and the whole frame stays one chunk: 00 F0 becomes 01 02 F0, then 00.
  Bytes out = wire::CobsEncode(frame);
  out.push_back(0);
  return out;
}

Bytes BadCrc() {
  Message m;
  m.seq = 1;
  m.payload = wire::Payload(std::string("abc"));
  std::string frame = wire::EncodeFrame(m);
  // The flip comes after the CRC was computed and leaves the header alone, so the frame still
  // unstuffs and splits properly and is dropped for its CRC only.
  frame[frame.size() - 3] ^= 0x01;  // a payload byte
  return Stuffed(frame);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Keeps the order and any duplicates, so comparing the result with a list catches a lost, repeated
// or misplaced message.
std::vector<uint32_t> Seqs(const std::vector<Message>& messages) {
  std::vector<uint32_t> seqs;
  for (const Message& m : messages) seqs.push_back(m.seq);
  return seqs;
}

// One row of the table: `pieces` go in as one Feed call each, and the remaining fields are what
// must be seen once Finish has been called.
struct Case {
  std::string name;
  size_t cap;
  std::vector<Bytes> pieces;
  std::vector<uint32_t> seqs;
  // What is still held after Finish, which ends an overflow run but does not discard an unfinished
  // frame.
  Bytes pending;
  // Rows fill this by position: bad_cobs, bad_frame, bad_header, overflow_bytes. {0, 0, 0, 24} is
  // therefore 24 bytes, not 24 chunks.
  DeframeCounts counts;
  std::string log;
};

TEST(StreamDeframer, CutsCountsAndResynchronises) {
  const Bytes f1 = Good(1), f2 = Good(2);
  const auto overflow = [](int n) {
    return "kelpo-schema: receive buffer overflow, discarded " + std::to_string(n) +
           " bytes without a frame delimiter\n";
  };
  // In the COBS row, the code byte 05 promises four bytes and only two follow, so a chunk of 3
  // bytes is dropped. With a cap of 16, the pieces of 20, 3 and 1 junk bytes make one run of 24;
  // the zero that ends it is not counted. Exactly 16 bytes are still held, since only going past
  // the cap gives them up.
  const Case cases[] = {
      {"whole frames in one piece", kMaxRxBufferBytes, {Cat({f1, f2})}, {1, 2}, {}, {}, ""},
      {"a frame split across pieces", kMaxRxBufferBytes,
       {Bytes(f1.begin(), f1.begin() + 2), Bytes(f1.begin() + 2, f1.end() - 1), Bytes(f1.end() - 1, f1.end())},
       {1}, {}, {}, ""},
      {"empty chunks carry nothing", kMaxRxBufferBytes, {HexVec("00 00"), f1, HexVec("00")}, {1}, {}, {}, ""},
      {"the tail waits for its delimiter", kMaxRxBufferBytes, {Cat({f1, HexVec("03 02")})}, {1},
       HexVec("03 02"), {}, ""},
      {"bad COBS, and the next frame survives", kMaxRxBufferBytes, {Cat({HexVec("05 11 22 00"), f2})}, {2},
       {}, {1, 0, 0, 0}, "kelpo-schema: COBS decode failed (3 bytes)\n"},
      {"too short", kMaxRxBufferBytes, {Stuffed(Hex("00 F0"))}, {}, {}, {0, 1, 0, 0},
       "kelpo-schema: frame decode dropped: frame_too_short\n"},
      {"header length past the end", kMaxRxBufferBytes, {Stuffed(Hex("09 01 02 03"))}, {}, {}, {0, 1, 0, 0},
       "kelpo-schema: frame decode dropped: header_len_overflow\n"},
      {"CRC mismatch", kMaxRxBufferBytes, {BadCrc()}, {}, {}, {0, 1, 0, 0},
       "kelpo-schema: frame decode dropped: crc_mismatch\n"},
      {"bad header", kMaxRxBufferBytes, {Stuffed(FrameAround(Hex("08")))}, {}, {}, {0, 0, 1, 0},
       "kelpo-schema: frame decode dropped: header_parse_error\n"},
      {"over the cap: dropped, then skipped up to the next zero", 16,
       {Bytes(20, 0x55), Bytes(3, 0x55), Cat({HexVec("55 00"), f1})}, {1}, {}, {0, 0, 0, 24}, overflow(24)},
      {"over the cap in one piece: the same", 16, {Cat({Bytes(23, 0x55), HexVec("55 00"), f1})}, {1}, {},
       {0, 0, 0, 24}, overflow(24)},
      {"frames before the junk are kept; the run is told at the end", 16, {Cat({f1, Bytes(20, 0x55)})}, {1}, {},
       {0, 0, 0, 20}, overflow(20)},
      {"at the cap is not over it", 16, {Bytes(16, 0x55)}, {}, Bytes(16, 0x55), {}, ""},
  };
  for (const Case& c : cases) {
    RecordingLog recorded;
    StreamDeframer deframer(c.cap, recorded.log());
    std::vector<Message> got;
    for (const Bytes& piece : c.pieces) {
      for (Message& m : deframer.Feed(piece.data(), piece.size())) got.push_back(std::move(m));
    }
    // A run that no zero has ended is logged only here; without this call the row that ends in 20
    // junk bytes would find an empty log.
    deframer.Finish();
    // The whole text is compared, so a second line for the same run, or a line for an empty chunk,
    // fails too.
    EXPECT_EQ(recorded.Text(), c.log) << c.name;
    EXPECT_EQ(Seqs(got), c.seqs) << c.name;
    EXPECT_EQ(deframer.pending(), c.pending) << c.name;
    // counts() returns a copy; binding it to a const reference keeps that one snapshot alive for
    // the four checks.
    const DeframeCounts& n = deframer.counts();
    EXPECT_EQ(n.bad_cobs, c.counts.bad_cobs) << c.name;
    EXPECT_EQ(n.bad_frame, c.counts.bad_frame) << c.name;
    EXPECT_EQ(n.bad_header, c.counts.bad_header) << c.name;
    EXPECT_EQ(n.overflow_bytes, c.counts.overflow_bytes) << c.name;
  }
}

TEST(StreamDeframer, EverySplitGivesWhatTheWholeGives) {
  const Bytes stream = Cat({Good(1), HexVec("05 11 22 00"), Good(2), Stuffed(FrameAround(Hex("08"))), Good(3)});
  RecordingLog recorded;
  // Both ends are included: at cut 0 the first Feed gets no bytes, and at stream.size() the second
  // gets none. Between them the cut falls inside frames, inside the bad chunks and next to the
  // delimiters.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    StreamDeframer deframer(kMaxRxBufferBytes, recorded.log());
    std::vector<Message> got = deframer.Feed(stream.data(), cut);
    for (Message& m : deframer.Feed(stream.data() + cut, stream.size() - cut)) got.push_back(std::move(m));
    EXPECT_EQ(Seqs(got), (std::vector<uint32_t>{1, 2, 3})) << cut;
    EXPECT_EQ(deframer.counts().bad_cobs, 1u) << cut;
    EXPECT_EQ(deframer.counts().bad_header, 1u) << cut;
    EXPECT_TRUE(deframer.pending().empty()) << cut;
  }
}

TEST(StreamDeframer, ResetForgetsHeldBytesAndSkippingButKeepsCounts) {
  RecordingLog recorded;
  StreamDeframer deframer(16, recorded.log());
  const Bytes junk(20, 0x55);
  (void)deframer.Feed(junk.data(), junk.size());  // over the cap: now skipping
  // Were the deframer still skipping, it would swallow f1 as junk up to f1's own delimiter and
  // return no message.
  deframer.Reset();
  const Bytes f1 = Good(1);
  EXPECT_EQ(Seqs(deframer.Feed(f1.data(), f1.size())), (std::vector<uint32_t>{1}));  // no zero needed first
  const Bytes partial = HexVec("03 02");
  (void)deframer.Feed(partial.data(), partial.size());
  deframer.Reset();
  EXPECT_TRUE(deframer.pending().empty());
  // Only the 20 junk bytes count as overflow: the two held bytes forgotten by the second Reset add
  // nothing, and neither Reset clears the total.
  EXPECT_EQ(deframer.counts().overflow_bytes, 20u);
}

// Writes each chunk as offset+length and reason, so {12, 3, "cobs"} gives "12+3 cobs; ". Texts
// from successive takes can simply be joined.
std::string Located(const std::vector<BadChunk>& bad) {
  std::string text;
  for (const BadChunk& b : bad) {
    text += std::to_string(b.offset) + "+" + std::to_string(b.length) + " " + b.reason + "; ";
  }
  return text;
}

// Every frame and every dropped chunk is found at its own offset in the
// stream, however the stream is cut into pieces.
TEST(StreamDeframer, LocatesFramesAndBadChunksAcrossEverySplit) {
  const Bytes f1 = Good(1), bad_cobs = HexVec("05 11 22 00"), crc = BadCrc(), f3 = Good(3);
  // 00 00 | f1 | bad_cobs | crc | f3 | a tail without its delimiter
  const Bytes stream = Cat({HexVec("00 00"), f1, bad_cobs, crc, f3, HexVec("03 02")});
  // Each start is the previous start plus the previous chunk's size with its delimiter. The two
  // empty chunks in front are skipped but still take up offsets 0 and 1, so f1 starts at 2.
  const uint64_t f1_at = 2, cobs_at = f1_at + f1.size(), crc_at = cobs_at + bad_cobs.size(),
                 f3_at = crc_at + crc.size();
  // Lengths leave the delimiter out: the four bytes of bad_cobs are reported as 3, and the CRC
  // chunk as its size less one.
  const std::string want_bad = std::to_string(cobs_at) + "+3 cobs; " + std::to_string(crc_at) + "+" +
                               std::to_string(crc.size() - 1) + " crc_mismatch; ";
  RecordingLog recorded;
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    StreamDeframer deframer(kMaxRxBufferBytes, recorded.log());
    deframer.KeepBadChunks(true);
    FrameColumns columns;
    deframer.FeedColumns(stream.data(), cut, &columns);
    // Taken between the two feeds, so a chunk that straddles the cut has to appear in the second
    // take only, with an offset counted from the start of the stream and not of the piece.
    std::string bad = Located(deframer.TakeBadChunks());
    deframer.FeedColumns(stream.data() + cut, stream.size() - cut, &columns);
    bad += Located(deframer.TakeBadChunks());
    EXPECT_EQ(columns.seq, (std::vector<uint32_t>{1, 3})) << cut;
    EXPECT_EQ(columns.stream_start, (std::vector<uint64_t>{f1_at, f3_at})) << cut;
    EXPECT_EQ(columns.stream_end, (std::vector<uint64_t>{f1_at + f1.size(), f3_at + f3.size()})) << cut;
    EXPECT_EQ(bad, want_bad) << cut;
    // Counts bytes fed, not bytes consumed, so the tail still being held is included.
    EXPECT_EQ(deframer.fed(), stream.size()) << cut;
  }
  // Frames cut by Feed report the same dropped chunks.
  StreamDeframer deframer(kMaxRxBufferBytes, recorded.log());
  deframer.KeepBadChunks(true);
  EXPECT_EQ(Seqs(deframer.Feed(stream.data(), stream.size())), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(Located(deframer.TakeBadChunks()), want_bad);
  EXPECT_TRUE(deframer.TakeBadChunks().empty());  // taken once
}

TEST(StreamDeframer, OverflowIsOneBadChunkFromItsStartToTheNextZero) {
  RecordingLog recorded;
  StreamDeframer deframer(16, recorded.log());
  deframer.KeepBadChunks(true);
  const Bytes f1 = Good(1);
  // A frame, then 20 + 3 + 1 bytes of junk up to a zero, then a frame.
  const Bytes pieces[] = {Cat({f1, Bytes(20, 0x55)}), Bytes(3, 0x55), Cat({HexVec("55 00"), f1})};
  FrameColumns columns;
  for (const Bytes& piece : pieces) deframer.FeedColumns(piece.data(), piece.size(), &columns);
  // The run starts right after f1 and is 20 + 3 + 1 = 24 bytes long, although it arrived in three
  // pieces.
  EXPECT_EQ(Located(deframer.TakeBadChunks()), std::to_string(f1.size()) + "+24 overflow; ");
  // The second frame starts past the 24 junk bytes and the zero that ended them, hence 25.
  EXPECT_EQ(columns.stream_start, (std::vector<uint64_t>{0, f1.size() + 25}));
  EXPECT_EQ(deframer.counts().overflow_bytes, 24u);
}

// A run without a delimiter past the cap is one overflow however the stream
// is cut and whenever the dropped chunks are taken: one chunk, one line, and
// its bytes counted, from its first byte to the zero or to the stream's end.
TEST(StreamDeframer, AnOverflowRunIsOneWhateverThePieces) {
  const Bytes f1 = Good(1), f2 = Good(2);
  // The same 50 junk bytes, ended by a zero here and left open in the next stream; past the cap of
  // 32, both must give the same chunk and the same line.
  const Bytes ended = Cat({f1, Bytes(50, 0x55), HexVec("00"), f2});
  const Bytes open = Cat({f1, Bytes(50, 0x55)});
  const std::string want_bad = std::to_string(f1.size()) + "+50 overflow; ";
  const std::string want_log = "kelpo-schema: receive buffer overflow, discarded 50 bytes without a frame delimiter\n";
  for (const Bytes* stream : {&ended, &open}) {
    // The whole stream at once, very small pieces, and sizes just below, at and just above the
    // cap, where holding bytes turns into giving them up.
    for (const size_t piece : {stream->size(), size_t{1}, size_t{3}, size_t{31}, size_t{32}, size_t{33}, size_t{40}}) {
      RecordingLog recorded;
      StreamDeframer deframer(32, recorded.log());
      deframer.KeepBadChunks(true);
      std::vector<Message> got;
      std::string bad;
      for (size_t at = 0; at < stream->size(); at += piece) {
        deframer.Feed(stream->data() + at, std::min(piece, stream->size() - at), &got);
        // Taking after each piece would expose a run reported in parts: `bad` would then hold more
        // than one entry.
        bad += Located(deframer.TakeBadChunks());
      }
      // Ends the run in the open stream; in the other one the zero has already ended it, and
      // nothing may be added.
      deframer.Finish();
      bad += Located(deframer.TakeBadChunks());
      const std::string name = (stream == &ended ? "ended, pieces of " : "open, pieces of ") + std::to_string(piece);
      EXPECT_EQ(Seqs(got), stream == &ended ? (std::vector<uint32_t>{1, 2}) : (std::vector<uint32_t>{1})) << name;
      EXPECT_EQ(bad, want_bad) << name;
      EXPECT_EQ(recorded.Text(), want_log) << name;
      EXPECT_EQ(deframer.counts().overflow_bytes, 50u) << name;
    }
  }
}

TEST(StreamDeframer, KeepsNoBadChunksUnlessAsked) {
  RecordingLog recorded;
  StreamDeframer deframer(kMaxRxBufferBytes, recorded.log());
  const Bytes crc = BadCrc();
  (void)deframer.Feed(crc.data(), crc.size());
  EXPECT_TRUE(deframer.TakeBadChunks().empty());
  // Shows that the chunk really was dropped and counted, so the empty list above is due to keeping
  // being off.
  EXPECT_EQ(deframer.counts().bad_frame, 1u);
}

}  // namespace
}  // namespace kelpo_schema::transport
