#include "transport/framing.h"

#include "codec/cobs.h"
#include "codec/frame.h"
#include "transport/stream_deframer.h"

namespace kelpo_schema::transport {

std::vector<uint8_t> EncodeFramed(const Message& message) {
  const std::string frame = wire::EncodeFrame(message);
  std::vector<uint8_t> stream = wire::CobsEncode(frame);
  stream.push_back(0);
  return stream;
}

std::vector<Message> ExtractFrames(std::vector<uint8_t>& buffer, DiagnosticLog& log) {
  DeframeCounts dropped;  // the diagnostic lines are all a caller of this sees
  return StreamDeframer::CutFrames(buffer, &dropped, log);
}

size_t ExtractFrameColumns(std::string_view stream, FrameColumns* out, DiagnosticLog& log) {
  DeframeCounts dropped;  // as for ExtractFrames
  return StreamDeframer::CutFrameColumns(stream, &dropped, log, out);
}

}  // namespace kelpo_schema::transport
