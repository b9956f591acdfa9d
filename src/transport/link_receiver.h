// LinkReceiver: the receiving half of a framed endpoint, beside its send
// lanes (SendLanes).
//
// One read pass takes what the link's descriptor holds (up to a bound, so
// that writing keeps its turn under a peer that never pauses), decodes it
// with the stream deframer, or keeps each read as it came (a recorder's
// copy), and hands everything the pass found to the installed handler at
// once: one hand-off per pass instead of one per read.
//
// A replay (a regular file or a FIFO) may be paced: with a paced handler its
// messages wait here until the consumer has room, and nothing more is read
// from it until it has taken all of them; its end is seen only after that.
//
// The receiver never owns the descriptor: the endpoint says when a link is
// opened and when it is gone, and ends the link when a pass reports its end.
//
// Threads: the owner installs handlers while no I/O thread runs; the I/O
// thread reads; any thread reads the counters (FillStats, BytesIn).
#ifndef KELPO_TRANSPORT_LINK_RECEIVER_H_
#define KELPO_TRANSPORT_LINK_RECEIVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "codec/message.h"
#include "transport/diagnostic_log.h"
#include "transport/endpoint.h"
#include "transport/endpoint_stats.h"
#include "transport/stream_deframer.h"

namespace kelpo_schema::transport {

class LinkReceiver {
 public:
  // What a read pass hands to the handler.
  enum class Receive {
    kFrames,  // the decoded frames
    // Each read as it came, undecoded: one Message per read, whose payload is
    // the bytes and whose timestamp the host's wall-clock time of the read
    // (a recorder's copy of the stream, bad frames and all).
    kRawChunks,
  };
  // Takes batch[first], batch[first + 1], ... in order for as long as the
  // consumer has room for them without giving any up, moving them out;
  // returns the index of the first one it left. Runs on the I/O thread.
  using PacedHandler = std::function<size_t(std::vector<Message>& batch, size_t first)>;

  // Handlers are passed `source` as the endpoint the messages came from;
  // diagnostic lines go to `log`. Both must outlive the receiver.
  LinkReceiver(Endpoint& source, DiagnosticLog& log);

  LinkReceiver(const LinkReceiver&) = delete;
  LinkReceiver& operator=(const LinkReceiver&) = delete;

  // ---- The owner, while no I/O thread runs.

  // One message handler call per message.
  void HandEach(Endpoint::MessageHandler on_message);
  // One batch handler call per read pass, of frames or of raw reads.
  void HandBatches(Endpoint::BatchHandler on_batch, Receive receive);
  // Replays go to `handler` instead (see the class comment).
  void PaceReplays(PacedHandler handler) { on_replay_ = std::move(handler); }

  // ---- The I/O thread (and the owner while none runs).

  // A new link is open; `replay`: it is a regular file or a FIFO.
  void LinkOpened(bool replay);
  // The link's stream ended (closed, dead or replaced): a partial frame is
  // given up, and a run of junk being skipped is told.
  void LinkEnded() { deframer_.Reset(); }
  // One read pass on `fd`. True when the link has ended (end of file or a
  // read error) and every message read before its end has been handed over:
  // the caller must then end the link. A paced consumer's backlog is offered
  // first, and while it waits nothing is read.
  bool ReadPass(int fd);
  // Messages wait for a paced consumer's room: the descriptor need not be
  // polled, the consumer's wake-up is what the loop waits for.
  bool Backlogged() const { return !received_.empty(); }
  // The link now open is a replay.
  bool LinkIsReplay() const { return link_is_replay_; }

  // ---- Any thread.

  // Bytes read from every link so far; the I/O thread writes it.
  const std::atomic<uint64_t>& BytesIn() const { return bytes_in_; }
  // Fills the receiving counters of `stats`.
  void FillStats(EndpointStats* stats) const;

 private:
  // Hands the pass's messages to the installed handler and empties the
  // vector; false when a paced consumer left some of them waiting.
  bool DeliverReceived();
  // Counts one read of `bytes` that completed `frames`.
  void CountReceived(uint64_t bytes, uint64_t frames);

  Endpoint* const source_;
  StreamDeframer deframer_;
  Receive receive_ = Receive::kFrames;
  Endpoint::MessageHandler on_message_;
  Endpoint::BatchHandler on_batch_;  // when set, used instead of on_message_
  PacedHandler on_replay_;           // when set, used for replays instead of both
  std::vector<Message> received_;    // one read pass's messages; capacity kept
  size_t received_taken_ = 0;        // how many of them a paced consumer took
  bool link_is_replay_ = false;
  bool replay_ended_ = false;  // the replay's end came while a backlog waited

  // Written by the I/O thread alone, read by anyone.
  std::atomic<uint64_t> frames_in_{0};
  std::atomic<uint64_t> bytes_in_{0};
};

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_LINK_RECEIVER_H_
