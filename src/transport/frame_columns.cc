#include "transport/frame_columns.h"

#include <algorithm>

namespace kelpo_schema::transport {

namespace {

// Room for `more` values beyond those held: exactly that much in an empty
// column, and at least double in one that already holds some, so that many
// small appends to one batch never copy it over and over.
template <typename T>
void ReserveMore(std::vector<T>& column, size_t more) {
  const size_t needed = column.size() + more;
  if (needed > column.capacity()) column.reserve(std::max(needed, 2 * column.capacity()));
}

template <typename T>
void ReleaseIfMostlyUnused(std::vector<T>& column) {
  // Copying what is used costs at most a quarter of the room it frees.
  if (column.size() < column.capacity() / 4) column.shrink_to_fit();
}

}  // namespace

void FrameColumns::Reserve(size_t rows, size_t payload_bytes) {
  ReserveMore(stream_id, rows);
  ReserveMore(seq, rows);
  ReserveMore(ts_ns, rows);
  ReserveMore(offsets, rows);
  ReserveMore(payload, payload_bytes);
}

void FrameColumns::ReleaseUnusedRoom() {
  ReleaseIfMostlyUnused(stream_id);
  ReleaseIfMostlyUnused(seq);
  ReleaseIfMostlyUnused(ts_ns);
  ReleaseIfMostlyUnused(offsets);
  ReleaseIfMostlyUnused(payload);
  ReleaseIfMostlyUnused(stream_start);
  ReleaseIfMostlyUnused(stream_end);
}

void FrameColumns::Append(uint32_t stream_id_value, uint32_t seq_value,
                          const wire::Timestamp& timestamp, std::string_view bytes) {
  stream_id.push_back(stream_id_value);
  seq.push_back(seq_value);
  ts_ns.push_back(wire::ToNanoseconds(timestamp));
  payload.insert(payload.end(), bytes.begin(), bytes.end());
  offsets.push_back(payload.size());
}

FrameColumns ToColumns(const std::vector<wire::Message>& messages) {
  size_t payload_bytes = 0;
  for (const wire::Message& m : messages) payload_bytes += m.payload.size();
  FrameColumns columns;
  columns.Reserve(messages.size(), payload_bytes);
  for (const wire::Message& m : messages) columns.Append(m);
  return columns;
}

}  // namespace kelpo_schema::transport
