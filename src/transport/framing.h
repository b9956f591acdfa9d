// Stream framing: each frame COBS-stuffed and ended by one zero byte.
//
// EncodeFramed makes the stream bytes of one message: the send path's whole
// need of the format, so this header pulls in nothing of the receive side.
// ExtractFrames is the stateless cut of a receive buffer: StreamDeframer's
// cut without its carry-over cap or counts, defined beside it
// (stream_deframer.cc), where the rules of the cut live.
#ifndef KELPO_TRANSPORT_FRAMING_H_
#define KELPO_TRANSPORT_FRAMING_H_

#include <cstdint>
#include <vector>

#include "codec/message.h"

namespace kelpo_schema::transport {

using wire::Message;

class DiagnosticLog;
DiagnosticLog& ProcessDiagnosticLog();

// The stream bytes of one message: stuffed frame plus delimiter. Neither reads
// nor fills `framed_cache`.
std::vector<uint8_t> EncodeFramed(const Message& message);

// Every message whose chunk is complete in `buffer`, in stream order. Consumes
// everything up to and including the last zero byte; what remains is the start
// of a frame whose delimiter has not arrived. Keeps no state between calls.
// Bad chunks are reported to `log`.
std::vector<Message> ExtractFrames(std::vector<uint8_t>& buffer,
                                   DiagnosticLog& log = ProcessDiagnosticLog());

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_FRAMING_H_
