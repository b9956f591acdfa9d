// FrameColumns: a batch of received frames laid out as columns, for callers
// that want arrays rather than one object per frame.
//
// Row i is stream_id[i], seq[i], ts_ns[i] and the payload bytes
// payload[offsets[i], offsets[i + 1]). `offsets` always has one entry more
// than there are rows, starting at 0, so an empty batch is {0}. Frames cut
// by StreamDeframer::FeedColumns are also located in the stream they came
// from (stream_start, stream_end: one per row); elsewhere those two are
// empty. A plain value; not synchronised.
#ifndef KELPO_TRANSPORT_FRAME_COLUMNS_H_
#define KELPO_TRANSPORT_FRAME_COLUMNS_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "codec/message.h"

namespace kelpo_schema::transport {

struct FrameColumns {
  std::vector<uint32_t> stream_id;
  std::vector<uint32_t> seq;
  std::vector<int64_t> ts_ns;
  std::vector<uint64_t> offsets{0};
  std::vector<uint8_t> payload;
  std::vector<uint64_t> stream_start;  // offset of the frame's first byte
  std::vector<uint64_t> stream_end;    // offset just past its zero delimiter

  size_t size() const { return stream_id.size(); }

  void Reserve(size_t rows, size_t payload_bytes);
  // Gives back the room of any column that uses less than a quarter of it:
  // after a Reserve for the most a stream could hold, when it held far less.
  void ReleaseUnusedRoom();
  void Append(uint32_t stream_id, uint32_t seq, const wire::Timestamp& timestamp,
              std::string_view payload);
  void Append(const wire::Message& message) {
    Append(message.stream_id, message.seq, message.timestamp, message.payload.str());
  }
};

// The rows of `messages`, in order; their payloads are copied once, into
// the one payload column.
FrameColumns ToColumns(const std::vector<wire::Message>& messages);

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_FRAME_COLUMNS_H_
