// EndpointStats: a snapshot of what an endpoint has done since construction.
//
// Every frame passed to Send is counted exactly once among frames_out,
// out_evicted, out_shed, out_filtered, out_discarded and out_queued; a frame
// moves from out_queued to one of the others when it leaves. A snapshot
// taken while the I/O thread runs may see a frame in flight twice or not at
// all; one taken while the endpoint is stopped is exact.
#ifndef KELPO_TRANSPORT_ENDPOINT_STATS_H_
#define KELPO_TRANSPORT_ENDPOINT_STATS_H_

#include <cstdint>

namespace kelpo_schema::transport {

struct EndpointStats {
  // The link.
  bool connected = false;    // a descriptor is open now
  uint64_t opens = 0;        // descriptors taken as the link
  uint64_t link_deaths = 0;  // open links lost or torn down to be reopened
  uint64_t stalls = 0;       // times output stopped draining past the stall timeout

  // Receiving.
  uint64_t frames_in = 0;       // frames decoded and handed on
  uint64_t bytes_in = 0;        // bytes read from the link
  uint64_t bad_cobs = 0;        // chunks that did not unstuff
  uint64_t bad_frame = 0;       // chunks with a bad length or checksum
  uint64_t bad_header = 0;      // chunks whose header did not parse
  uint64_t overflow_bytes = 0;  // bytes given up without a delimiter

  // Sending.
  uint64_t frames_out = 0;     // frames whose every byte the link took
  uint64_t bytes_out = 0;      // the bytes of those frames
  uint64_t out_evicted = 0;    // given up by a full lane (or aged out of the bulk lane)
  uint64_t out_shed = 0;       // refused or flushed while the link was stalled
  uint64_t out_filtered = 0;   // suppressed or rate-limited by the stream rules
  uint64_t out_discarded = 0;  // queued for a link that died, was reopened or stopped
  uint64_t out_queued = 0;     // waiting or being written
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_ENDPOINT_STATS_H_
