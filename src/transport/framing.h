// Stream framing: each frame COBS-stuffed and ended by one zero byte.
//
// The receiver cuts at zero bytes; StreamDeframer holds the rules (empty
// chunks skipped, a bad chunk logged and dropped, scanning going on) and the
// carry-over between reads. ExtractFrames is its stateless core.
#ifndef KELPO_TRANSPORT_FRAMING_H_
#define KELPO_TRANSPORT_FRAMING_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "codec/message.h"
#include "transport/diagnostic_log.h"
#include "transport/frame_columns.h"

namespace kelpo_schema::transport {

using wire::Message;

// The stream bytes of one message: stuffed frame plus delimiter. Neither reads
// nor fills `framed_cache`.
std::vector<uint8_t> EncodeFramed(const Message& message);

// Every message whose chunk is complete in `buffer`, in stream order. Consumes
// everything up to and including the last zero byte; what remains is the start
// of a frame whose delimiter has not arrived. Keeps no state between calls.
// Bad chunks are reported to `log`.
std::vector<Message> ExtractFrames(std::vector<uint8_t>& buffer,
                                   DiagnosticLog& log = ProcessDiagnosticLog());

// ExtractFrames laid out as columns, on bytes it only reads: the same frames
// in the same order, reported the same, appended to `*out` as rows. Returns
// the bytes consumed (up to and including the last zero byte), which
// ExtractFrames would have removed. Allocates nothing per frame beyond the
// columns' growth.
size_t ExtractFrameColumns(std::string_view stream, FrameColumns* out,
                           DiagnosticLog& log = ProcessDiagnosticLog());

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_FRAMING_H_
