/*
 * Tests the frame codec in both directions: exact bytes, round trips of extreme values, each
 * failure status and protobuf's merge rules. Two helpers build and compare messages by their
 * framed content; hints and the cached encoding are checked separately where a test needs them.
 * Many tests decode into a message that already holds values, to show what is overwritten and what
 * is kept.
 */
#include "codec/frame.h"

#include <gtest/gtest.h>

#include <limits>

#include "codec/crc16.h"
#include "testing/bytes.h"

namespace kelpo_schema::wire {
namespace {

using testing::Hex;
using testing::FrameAround;
using testing::ToHex;

Message MakeMessage(uint32_t stream_id, uint32_t seq, int64_t seconds, int32_t nanos,
                    std::string payload) {
  Message m;
  m.stream_id = stream_id;
  m.seq = seq;
  m.timestamp = {seconds, nanos};
  m.payload = Payload(std::move(payload));
  return m;
}

// Compares payloads through str(), so a null and an empty payload count as equal. Hints and
// `framed_cache` are not compared.
void ExpectSameContent(const Message& got, const Message& want) {
  EXPECT_EQ(got.stream_id, want.stream_id);
  EXPECT_EQ(got.seq, want.seq);
  EXPECT_EQ(got.timestamp.seconds, want.timestamp.seconds);
  EXPECT_EQ(got.timestamp.nanos, want.timestamp.nanos);
  EXPECT_EQ(got.payload.str(), want.payload.str());
}

TEST(EncodeFrame, KnownVectors) {
  EXPECT_EQ(ToHex(EncodeFrame(Message{})), "02 1A 00 44 4E");
  // 0A is the header length, 10. Then come 08 01 for the stream id, 10 02 for seq, 1A 04 08 03 10
  // 04 for the timestamp, the three payload bytes, and the CRC with its low byte first.
  EXPECT_EQ(ToHex(EncodeFrame(MakeMessage(1, 2, 3, 4, "abc"))),
            "0A 08 01 10 02 1A 04 08 03 10 04 61 62 63 60 8A");
}

TEST(FrameCodec, RoundTripsExtremeValuesUnchanged) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  // The nanos of 1500000000 exceed one second and must come back as they are, without a carry into
  // seconds. The explicit length 3 keeps the zero bytes in that payload.
  const Message cases[] = {
      MakeMessage(kMax, kMax, -1, -1, "x"),  // the largest header
      MakeMessage(0, 0, 0, -1, ""),
      MakeMessage(7, 8, 9, 1500000000, std::string("\0\0\x01", 3)),
      MakeMessage(1, 0, std::numeric_limits<int64_t>::min(), std::numeric_limits<int32_t>::min(),
                  std::string(5000, 'p')),
  };
  for (const Message& in : cases) {
    const std::string frame = EncodeFrame(in);
    Message out;
    ASSERT_EQ(DecodeFrame(frame, &out), FrameStatus::kOk) << ToHex(frame.substr(0, 40));
    ExpectSameContent(out, in);
  }
  // Each 32-bit field takes a tag and 5 bytes, 12 in all. The timestamp takes a tag, a length byte
  // and two members of 1 + 10 bytes, 24 in all, for a total of 36.
  EXPECT_EQ(static_cast<uint8_t>(EncodeFrame(cases[0])[0]), kMaxHeaderBytes);
}

TEST(DecodeFrame, EmptyHeaderGivesZeroFieldsAndNonNullPayload) {
  // Starts from non-zero fields, so the test fails if decoding leaves any of them in place.
  Message out = MakeMessage(9, 9, 9, 9, "old");
  ASSERT_EQ(DecodeFrame(Hex("00 F0 E1"), &out), FrameStatus::kOk);
  ExpectSameContent(out, Message{});
  // Checked apart because ExpectSameContent cannot tell null from empty.
  EXPECT_FALSE(out.payload.is_null());
}

TEST(DecodeFrame, FailuresLeaveTargetUnchanged) {
  struct Case {
    std::string name;
    std::string frame;
    FrameStatus want;
  };
  const std::string good = EncodeFrame(MakeMessage(1, 2, 3, 4, "abc"));
  std::string bad_crc = good;
  // Changes only the stored CRC; the bytes it covers stay intact.
  bad_crc.back() ^= 1;
  // The parse-error rows need a correct CRC, or they would stop at kCrcMismatch. Their headers are
  // a tag without a value, field 1 sent as length-delimited, a stream id of 2^32, and a varint
  // that never ends.
  const Case cases[] = {
      {"two bytes", Hex("00 F0"), FrameStatus::kFrameTooShort},
      {"empty", "", FrameStatus::kFrameTooShort},
      {"length past the CRC", Hex("05 01 02 03 04 05 06"), FrameStatus::kHeaderLenOverflow},
      {"crc", bad_crc, FrameStatus::kCrcMismatch},
      {"truncated varint", FrameAround(Hex("08")), FrameStatus::kHeaderParseError},
      {"wrong wire type", FrameAround(Hex("0A 00")), FrameStatus::kHeaderParseError},
      {"stream id beyond 32 bits", FrameAround(Hex("08 80 80 80 80 10")),
       FrameStatus::kHeaderParseError},
      {"length byte 4 reaches the parser", FrameAround(Hex("FF FF FF FF")),
       FrameStatus::kHeaderParseError},
  };
  for (const Case& c : cases) {
    Message out = MakeMessage(5, 6, 7, 8, "keep");
    // Set away from its default, so that a reset by a failed decode would show.
    out.bulk = true;
    EXPECT_EQ(DecodeFrame(c.frame, &out), c.want) << c.name;
    ExpectSameContent(out, MakeMessage(5, 6, 7, 8, "keep"));
    EXPECT_TRUE(out.bulk);
  }
}

TEST(DecodeFrame, EverySingleByteChangeIsCaught) {
  const std::string good = EncodeFrame(MakeMessage(1, 2, 3, 4, "abc"));
  for (size_t i = 0; i < good.size(); ++i) {
    // XOR with 1 to 255 turns the byte into each of its other values.
    for (int delta = 1; delta < 256; ++delta) {
      std::string frame = good;
      frame[i] = static_cast<char>(static_cast<uint8_t>(frame[i]) ^ delta);
      const size_t header_len = static_cast<uint8_t>(frame[0]);
      // The length check comes before the CRC. This frame has 16 bytes, so a changed length byte
      // above 13 overflows, while 13 or less gets as far as the CRC.
      const FrameStatus want = (i == 0 && header_len + 3 > frame.size())
                                   ? FrameStatus::kHeaderLenOverflow
                                   : FrameStatus::kCrcMismatch;
      Message out;
      ASSERT_EQ(DecodeFrame(frame, &out), want) << "byte " << i << " xor " << delta;
    }
  }
}

TEST(DecodeFrame, FollowsProtobufMergeRules) {
  struct Case {
    std::string name;
    std::string header;
    Message want;
  };
  // In the first row 28 07 and 32 01 AA are fields 5 and 6, skipped without losing seq after them.
  // In the third, the second timestamp carries only nanos, so nanos becomes 6 and the seconds stay
  // 3.
  const Case cases[] = {
      {"unknown fields skipped", Hex("08 01 28 07 32 01 AA 10 02"), MakeMessage(1, 2, 0, 0, "")},
      {"last scalar wins", Hex("08 01 08 05 10 02 10 09"), MakeMessage(5, 9, 0, 0, "")},
      {"timestamps merge member-wise", Hex("1A 04 08 03 10 04 1A 02 10 06"),
       MakeMessage(0, 0, 3, 6, "")},
      {"no timestamp", Hex("08 01"), MakeMessage(1, 0, 0, 0, "")},
  };
  for (const Case& c : cases) {
    Message out;
    ASSERT_EQ(DecodeFrame(FrameAround(c.header), &out), FrameStatus::kOk) << c.name;
    ExpectSameContent(out, c.want);
  }
}

TEST(DecodeFrame, KeepsHintsAndCacheOfTarget) {
  Message out;
  out.bulk = out.no_expire = out.decimatable = true;
  out.framed_cache = std::make_shared<const std::vector<uint8_t>>(3, 1);
  // This second owner keeps the old buffer alive, so a new one cannot reuse its address and pass
  // the pointer comparison below.
  const auto cache = out.framed_cache;
  ASSERT_EQ(DecodeFrame(EncodeFrame(MakeMessage(1, 2, 3, 4, "abc")), &out), FrameStatus::kOk);
  EXPECT_TRUE(out.bulk && out.no_expire && out.decimatable);
  EXPECT_EQ(out.framed_cache, cache);
}

TEST(FrameStatusName, NamesEveryStatus) {
  EXPECT_STREQ(FrameStatusName(FrameStatus::kOk), "ok");
  EXPECT_STREQ(FrameStatusName(FrameStatus::kFrameTooShort), "frame_too_short");
  EXPECT_STREQ(FrameStatusName(FrameStatus::kHeaderLenOverflow), "header_len_overflow");
  EXPECT_STREQ(FrameStatusName(FrameStatus::kCrcMismatch), "crc_mismatch");
  EXPECT_STREQ(FrameStatusName(FrameStatus::kHeaderParseError), "header_parse_error");
  // 5 is the first value past the enumeration and 255 the largest its uint8_t can hold.
  EXPECT_STREQ(FrameStatusName(static_cast<FrameStatus>(5)), "unknown");
  EXPECT_STREQ(FrameStatusName(static_cast<FrameStatus>(255)), "unknown");
}

}  // namespace
}  // namespace kelpo_schema::wire
