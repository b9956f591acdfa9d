// Stream framing: each frame COBS-stuffed and ended by one zero byte.
//
// The receiver cuts at zero bytes. Empty chunks carry nothing and are skipped;
// a chunk that fails to unstuff or decode is logged on stderr and dropped, and
// scanning goes on, so one bad frame never costs the frames after it.
#ifndef KELPO_TRANSPORT_FRAMING_H_
#define KELPO_TRANSPORT_FRAMING_H_

#include <cstdint>
#include <vector>

#include "codec/message.h"
#include "transport/frame_columns.h"

namespace kelpo_schema::transport {

using wire::Message;

// The stream bytes of one message: stuffed frame plus delimiter. Neither reads
// nor fills `framed_cache`.
std::vector<uint8_t> EncodeFramed(const Message& message);

// Every message whose chunk is complete in `buffer`, in stream order. Consumes
// everything up to and including the last zero byte; what remains is the start
// of a frame whose delimiter has not arrived. Keeps no state between calls.
std::vector<Message> ExtractFrames(std::vector<uint8_t>& buffer);

// ExtractFrames laid out as columns: the same frames, in the same order, with
// the same logging and consumption, appended to `*out` as rows. Allocates no
// memory per frame beyond the columns' growth.
void ExtractFrameColumns(std::vector<uint8_t>& buffer, FrameColumns* out);

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_FRAMING_H_
