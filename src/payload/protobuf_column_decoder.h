// ProtobufColumnDecoder: a batch of protobuf payloads of one message type,
// decoded straight into Arrow columns by the type's ProtobufPlan, with no
// message object per payload. It reads what upb reads and refuses what upb
// refuses (wire_format.h): a field of another wire type than its own, or of
// a number the plan lacks, is skipped as unknown; a closed enum's unlisted
// number is dropped. A payload that does not parse leaves its row null, with
// its outcome, and nothing of it in the columns.
#ifndef KELPO_PAYLOAD_PROTOBUF_COLUMN_DECODER_H_
#define KELPO_PAYLOAD_PROTOBUF_COLUMN_DECODER_H_

#include <cstdint>
#include <vector>

#include "payload/arrow_node.h"
#include "payload/message_columns.h"
#include "payload/protobuf_plan.h"

namespace kelpo_schema::payload {

enum class RowOutcome : uint8_t {
  kDecoded = 0,
  kMalformed = 1,  // upb would refuse it
  kNotUtf8 = 2,    // parses, but a string field's bytes are not UTF-8: no string column holds them
};

struct DecodedColumns {
  std::vector<RowOutcome> outcomes;  // per row
  std::vector<ArrowNode> fields;     // per field of the plan, a value per row
};

class ProtobufColumnDecoder {
 public:
  explicit ProtobufColumnDecoder(const MessagePlan& plan) : plan_(plan) {}

  // Row i's payload is payload[rows[i].offset, + rows[i].size). Throws
  // std::overflow_error if a column outgrows 32-bit offsets.
  DecodedColumns Decode(const uint8_t* payload, const std::vector<ByteSpan>& rows) const;

 private:
  const MessagePlan& plan_;
};

}  // namespace kelpo_schema::payload

#endif  // KELPO_PAYLOAD_PROTOBUF_COLUMN_DECODER_H_
