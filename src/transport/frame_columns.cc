#include "transport/frame_columns.h"

namespace kelpo_schema::transport {

void FrameColumns::Reserve(size_t rows, size_t payload_bytes) {
  stream_id.reserve(stream_id.size() + rows);
  seq.reserve(seq.size() + rows);
  ts_ns.reserve(ts_ns.size() + rows);
  offsets.reserve(offsets.size() + rows);
  payload.reserve(payload.size() + payload_bytes);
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
