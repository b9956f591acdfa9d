/*
 * Checks stream framing from both ends: messages built here go through EncodeFramed, and the
 * resulting bytes are cut apart again by ExtractFrames or ExtractFrameColumns. The cutting tests
 * play the part of a reader, appending pieces to a buffer and expecting the unfinished tail to
 * stay in it for the next call. ExtractFrames trims its buffer itself, while ExtractFrameColumns
 * returns a consumed count that the caller must erase. Random input comes from fixed seeds, so a
 * failure repeats on the next run.
 */
#include "transport/framing.h"

#include <gtest/gtest.h>

#include <random>

#include "codec/frame.h"
#include "testing/bytes.h"
#include "testing/recording_log.h"
#include "transport/stream_deframer.h"

namespace kelpo_schema::transport {
namespace {

using kelpo_schema::testing::AsString;
using kelpo_schema::testing::HexVec;
using kelpo_schema::testing::RecordingLog;
using kelpo_schema::testing::ToHex;
using wire::Payload;

// The timestamp is fixed at 3 and 4, which the byte vectors below rely on; tests that need other
// times overwrite it afterwards.
Message MakeMessage(uint32_t stream_id, uint32_t seq, std::string payload) {
  Message m;
  m.stream_id = stream_id;
  m.seq = seq;
  m.timestamp = {3, 4};
  m.payload = Payload(std::move(payload));
  return m;
}

// Runs ExtractFrames and returns the lines it logged.
std::string ExtractRecordingLines(std::vector<uint8_t>& buffer, std::vector<Message>* out) {
  // A fresh log for each call, so the returned text holds the lines of this call alone.
  RecordingLog recorded;
  *out = ExtractFrames(buffer, recorded.log());
  return recorded.Text();
}

TEST(EncodeFramed, KnownVectors) {
  // COBS code 03 means two bytes and then an implied zero, so 03 02 1A 03 44 4E unstuffs to 02 1A
  // 00 44 4E. The last block adds no zero of its own.
  EXPECT_EQ(ToHex(AsString(EncodeFramed(Message{}))), "03 02 1A 03 44 4E 00");
  Message m = MakeMessage(1, 2, "abc");
  // Code 11 is 17, so 16 bytes follow without a zero: a length of 0A, ten header bytes, the three
  // of "abc" and two trailing bytes.
  EXPECT_EQ(ToHex(AsString(EncodeFramed(m))),
            "11 0A 08 01 10 02 1A 04 08 03 10 04 61 62 63 60 8A 00");
  EXPECT_EQ(m.framed_cache, nullptr);
}

TEST(ExtractFrames, BufferHandlingWithoutFrames) {
  struct Case {
    std::string name;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> left;
  };
  // A chunk of no bytes, as between two adjacent zeros, is dropped without a log line. In the last
  // case both zeros go and 03 02 stays, since its delimiter has not come.
  const Case cases[] = {
      {"empty", {}, {}},
      {"no zero", HexVec("03 02 1A 03 44"), HexVec("03 02 1A 03 44")},
      {"only delimiters", HexVec("00 00 00"), {}},
      {"delimiters then a partial frame", HexVec("00 00 03 02"), HexVec("03 02")},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer = c.buffer;
    std::vector<Message> out;
    EXPECT_EQ(ExtractRecordingLines(buffer, &out), "") << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_EQ(buffer, c.left) << c.name;
  }
}

TEST(ExtractFrames, KeepsTheIncompleteTailAcrossCalls) {
  std::vector<uint8_t> stream;
  for (uint32_t i = 1; i <= 3; ++i) {
    // The payloads are 100, 200 and 300 bytes without a zero. The third is longer than the 254
    // bytes one COBS block can carry, so its frame needs more than one block.
    const auto framed = EncodeFramed(MakeMessage(i, i * 10, std::string(i * 100, 'a')));
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  // Encoding the third message again gives its stuffed length, and so the offset where it starts,
  // without searching for delimiters.
  const size_t third_start = stream.size() - EncodeFramed(MakeMessage(3, 30, std::string(300, 'a'))).size();

  // Two whole frames plus the first three bytes of the third.
  std::vector<uint8_t> buffer(stream.begin(), stream.begin() + static_cast<long>(third_start) + 3);
  const size_t capacity = buffer.capacity();
  std::vector<Message> out = ExtractFrames(buffer);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].stream_id, 1u);
  EXPECT_EQ(out[1].seq, 20u);
  EXPECT_EQ(out[1].payload.str(), std::string(200, 'a'));
  EXPECT_EQ(buffer, std::vector<uint8_t>(stream.begin() + static_cast<long>(third_start),
                                         stream.begin() + static_cast<long>(third_start) + 3));
  // The tail must be moved down within the same storage; a buffer swapped for a new, smaller one
  // would make a reader allocate again as it refills.
  EXPECT_EQ(buffer.capacity(), capacity);

  // The rest of the third frame joins the three bytes kept, so a wrong or lost tail would spoil
  // this message.
  buffer.insert(buffer.end(), stream.begin() + static_cast<long>(third_start) + 3, stream.end());
  out = ExtractFrames(buffer);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].stream_id, 3u);
  EXPECT_TRUE(buffer.empty());
}

TEST(ExtractFrames, BadChunksAreLoggedAndSkipped) {
  const std::vector<uint8_t> good1 = EncodeFramed(MakeMessage(1, 1, "first"));
  const std::vector<uint8_t> good3 = EncodeFramed(MakeMessage(3, 3, "third"));
  struct Case {
    std::string name;
    std::vector<uint8_t> middle;  // including its delimiter
    std::string log;
  };
  // Byte 0 is the COBS code and byte 8 is 08 from the timestamp, which becomes 48. As no zero
  // appears or vanishes, the chunk keeps its bounds and still unstuffs, and only the checksum can
  // reject it.
  std::vector<uint8_t> flipped = EncodeFramed(MakeMessage(2, 2, "second"));
  flipped[8] ^= 0x40;  // a data byte, still non-zero
  // In the second case code 05 promises four bytes but only two follow; the logged 3 bytes leave
  // out the delimiter. In the third, 01 alone is valid COBS for an empty frame, so it fails one
  // stage later, as too short.
  const Case cases[] = {
      {"crc", flipped, "kelpo-schema: frame decode dropped: crc_mismatch\n"},
      {"invalid cobs", HexVec("05 11 22 00"), "kelpo-schema: COBS decode failed (3 bytes)\n"},
      {"empty frame", HexVec("01 00"), "kelpo-schema: frame decode dropped: frame_too_short\n"},
  };
  // The bad chunk sits between two good ones, which shows that the cut resumes at the next zero
  // and that damage costs no neighbour.
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer = good1;
    buffer.insert(buffer.end(), c.middle.begin(), c.middle.end());
    buffer.insert(buffer.end(), good3.begin(), good3.end());
    std::vector<Message> out;
    EXPECT_EQ(ExtractRecordingLines(buffer, &out), c.log) << c.name;
    ASSERT_EQ(out.size(), 2u) << c.name;
    EXPECT_EQ(out[0].payload.str(), "first");
    EXPECT_EQ(out[1].payload.str(), "third");
    EXPECT_TRUE(buffer.empty());
  }
}

TEST(ExtractFrames, RandomMessagesSurviveEverySplit) {
  std::mt19937 rng(3);
  std::vector<Message> sent;
  std::vector<uint8_t> stream;
  for (int i = 0; i < 40; ++i) {
    std::string payload(rng() % 600, '\0');
    for (char& c : payload) c = static_cast<char>(rng() % 3);  // plenty of zeros
    Message m = MakeMessage(static_cast<uint32_t>(rng()), static_cast<uint32_t>(i), payload);
    // Seconds run from -2^31 to 2^31-1 and nanos over the whole int32 range, so negative values
    // make the round trip too.
    m.timestamp = {static_cast<int64_t>(rng()) - (1LL << 31), static_cast<int32_t>(rng())};
    const auto framed = EncodeFramed(m);
    stream.insert(stream.end(), framed.begin(), framed.end());
    sent.push_back(std::move(m));
  }
  // Step 1 makes a call for each byte, so a delimiter always arrives alone; 7 and 255 cut frames
  // at shifting places; 4096 can bring several frames in one call.
  for (size_t step : {1ul, 7ul, 255ul, 4096ul}) {
    std::vector<uint8_t> buffer;
    std::vector<Message> got;
    for (size_t at = 0; at < stream.size(); at += step) {
      const size_t end = std::min(stream.size(), at + step);
      buffer.insert(buffer.end(), stream.begin() + static_cast<long>(at),
                    stream.begin() + static_cast<long>(end));
      // Messages are gathered across calls, since one call returns only the frames completed by
      // the latest piece.
      for (Message& m : ExtractFrames(buffer)) got.push_back(std::move(m));
    }
    ASSERT_EQ(got.size(), sent.size()) << "step " << step;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].stream_id, sent[i].stream_id);
      EXPECT_EQ(got[i].timestamp.seconds, sent[i].timestamp.seconds);
      EXPECT_EQ(got[i].timestamp.nanos, sent[i].timestamp.nanos);
      EXPECT_EQ(got[i].payload.str(), sent[i].payload.str());
    }
    EXPECT_TRUE(buffer.empty());
  }
}

// The view borrows the vector's storage, so it must not be used after an insert or erase on that
// vector.
std::string_view AsView(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The columnar extractor sees exactly what ExtractFrames sees: the same rows
// in the same order, the same log lines and the same tail left behind, on
// damaged streams fed in pieces.
TEST(ExtractFrameColumns, MatchesExtractFramesOnDamagedStreams) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    std::vector<uint8_t> stream;
    for (int i = 0; i < 30; ++i) {
      std::string payload(rng() % 300, '\0');
      for (char& c : payload) c = static_cast<char>(rng() % 4);
      Message m = MakeMessage(static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()), payload);
      m.timestamp = {static_cast<int64_t>(rng()) - (1LL << 31), static_cast<int32_t>(rng())};
      const auto framed = EncodeFramed(m);
      stream.insert(stream.end(), framed.begin(), framed.end());
    }
    // An overwritten byte may corrupt a frame, become a zero that splits a chunk in two, or
    // replace a delimiter and join two frames. If the final delimiter is hit, a tail is left at
    // the end.
    for (int flips = 0; flips < 4; ++flips) stream[rng() % stream.size()] = static_cast<uint8_t>(rng());
    // From 1 to 700 bytes, so a round may feed less than a frame or more than one at a time.
    const size_t step = 1 + rng() % 700;

    std::vector<uint8_t> rows_buffer, columns_buffer;
    std::vector<Message> rows;
    FrameColumns columns;
    std::string rows_log, columns_log;
    for (size_t at = 0; at < stream.size(); at += step) {
      const auto piece_end = stream.begin() + static_cast<long>(std::min(stream.size(), at + step));
      rows_buffer.insert(rows_buffer.end(), stream.begin() + static_cast<long>(at), piece_end);
      columns_buffer.insert(columns_buffer.end(), stream.begin() + static_cast<long>(at), piece_end);
      std::vector<Message> got;
      // Each call overwrites got, so its rows are moved to the running list, whereas
      // ExtractFrameColumns appends to the same columns on every call.
      rows_log += ExtractRecordingLines(rows_buffer, &got);
      for (Message& m : got) rows.push_back(std::move(m));
      RecordingLog recorded;
      const size_t consumed = ExtractFrameColumns(AsView(columns_buffer), &columns, recorded.log());
      columns_log += recorded.Text();
      // The extractor only sees a view and cannot trim the buffer. Without this erase the next
      // call would deliver the same frames again.
      columns_buffer.erase(columns_buffer.begin(), columns_buffer.begin() + static_cast<long>(consumed));
    }
    EXPECT_EQ(columns_log, rows_log);
    EXPECT_EQ(columns_buffer, rows_buffer);
    // The sizes are asserted, not just expected, because the loop below indexes the columns by row
    // number.
    ASSERT_EQ(columns.size(), rows.size());
    ASSERT_EQ(columns.offsets.size(), rows.size() + 1);
    EXPECT_EQ(columns.offsets.back(), columns.payload.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(columns.stream_id[i], rows[i].stream_id);
      EXPECT_EQ(columns.seq[i], rows[i].seq);
      EXPECT_EQ(columns.ts_ns[i], wire::ToNanoseconds(rows[i].timestamp));
      // Payloads lie end to end: row i runs from offsets[i] up to, but not including, offsets[i +
      // 1]. Hence the one extra offset, and an empty payload is two equal offsets.
      const std::string payload(columns.payload.begin() + static_cast<long>(columns.offsets[i]),
                                columns.payload.begin() + static_cast<long>(columns.offsets[i + 1]));
      EXPECT_EQ(payload, rows[i].payload.str());
    }
    // Building columns from the extracted messages must give the same layout as extracting them
    // directly.
    const FrameColumns from_rows = ToColumns(rows);
    EXPECT_EQ(from_rows.payload, columns.payload);
    EXPECT_EQ(from_rows.offsets, columns.offsets);
    EXPECT_EQ(from_rows.ts_ns, columns.ts_ns);
  }
}

// The columns are made once at the size the stream needs, and junk that
// looked like many frames leaves no room behind.
TEST(ExtractFrameColumns, SizesTheColumnsOnceAndKeepsNoRoomForJunk) {
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < 1000; ++i) {
    const auto framed = EncodeFramed(MakeMessage(i, i, std::string(64, 'p')));
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  FrameColumns columns;
  RecordingLog quiet;
  ASSERT_EQ(ExtractFrameColumns(AsView(stream), &columns, quiet.log()), stream.size());
  ASSERT_EQ(columns.size(), 1000u);
  EXPECT_EQ(columns.stream_id.capacity(), 1000u);  // never regrown
  // Stuffing and headers only add bytes, so the stream's length is a sufficient bound for the
  // payloads in it.
  EXPECT_LE(columns.payload.capacity(), stream.size());

  std::string junk;
  // The explicit length 5 keeps the trailing zero, at which a plain C string would end. The result
  // is 100000 bytes holding 20000 chunks, each unstuffing to three zero bytes.
  for (int i = 0; i < 20000; ++i) junk += std::string("\x01\x01\x01\x01\x00", 5);
  FrameColumns none;
  // Rejected chunks count as consumed; otherwise a reader would be stuck on them.
  ASSERT_EQ(ExtractFrameColumns(junk, &none, quiet.log()), junk.size());
  EXPECT_EQ(none.size(), 0u);
  // The sum counts elements, not bytes; room for one row per chunk would be 20000 in stream_id
  // alone.
  EXPECT_LT(none.stream_id.capacity() + none.ts_ns.capacity() + none.payload.capacity(), 1000u);

  // Appending in many small pieces grows the columns geometrically.
  FrameColumns appended;
  std::vector<const uint32_t*> storages;
  for (size_t at = 0; at < stream.size();) {
    // Cuts just past the next zero, so each call gets exactly one frame. The stream ends in a
    // zero, so the search always finds one.
    const size_t end = std::find(stream.begin() + static_cast<long>(at), stream.end(), 0) - stream.begin() + 1;
    ExtractFrameColumns(AsView(stream).substr(at, end - at), &appended, quiet.log());
    // A changed data pointer means the column was reallocated. Doubling from 1 reaches 1024 in 11
    // allocations, well under the limit of 20, while growing to the exact size on each call could
    // need up to 1000.
    if (storages.empty() || storages.back() != appended.stream_id.data()) storages.push_back(appended.stream_id.data());
    at = end;
  }
  EXPECT_EQ(appended.size(), 1000u);
  EXPECT_LT(storages.size(), 20u);
}

TEST(FrameColumns, EmptyBatchHasOneOffset) {
  // With no rows the offsets still hold the leading 0, so readers can use offsets.back() without a
  // special case.
  EXPECT_EQ(ToColumns({}).offsets, std::vector<uint64_t>{0});
  FrameColumns columns;
  EXPECT_EQ(ExtractFrameColumns("", &columns), 0u);
  EXPECT_EQ(columns.size(), 0u);
  EXPECT_EQ(columns.offsets, std::vector<uint64_t>{0});
}

}  // namespace
}  // namespace kelpo_schema::transport
