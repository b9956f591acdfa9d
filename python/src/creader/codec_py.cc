#include "codec_py.h"

#include <pybind11/typing.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "arguments.h"
#include "frame_py.h"
#include "interpreter_exit.h"
#include "log_route.h"
#include "transport/frame_columns.h"
#include "transport/framing.h"
#include "transport/stream_deframer.h"
#include "transport/thread_annotations.h"

namespace py = pybind11;

namespace creader {

using kelpo_schema::transport::BadChunk;
using kelpo_schema::transport::DeframeCounts;
using kelpo_schema::transport::FrameColumns;
using kelpo_schema::transport::Mutex;
using kelpo_schema::transport::MutexLock;
using kelpo_schema::transport::StreamDeframer;
using kelpo_schema::wire::Message;
using kelpo_schema::wire::Payload;

Message MessageFrom(uint32_t stream_id, uint32_t seq, long long ts_ns, std::string_view payload) {
  Message message;
  message.stream_id = stream_id;
  message.seq = seq;
  message.timestamp.seconds = ts_ns / 1000000000;  // truncated toward zero
  message.timestamp.nanos = static_cast<int32_t>(ts_ns - message.timestamp.seconds * 1000000000);
  message.payload = Payload(payload);
  return message;
}

namespace {

py::bytes Encode(uint32_t stream_id, uint32_t seq, long long ts_ns, std::string_view payload) {
  const std::vector<uint8_t> framed =
      kelpo_schema::transport::EncodeFramed(MessageFrom(stream_id, seq, ts_ns, payload));
  return py::bytes(reinterpret_cast<const char*>(framed.data()), framed.size());
}

// `data` views the argument's own bytes (bytes, bytearray, or a str's UTF-8
// form), so the copy into the receive buffer is the only one.
std::tuple<py::typing::List<Frame>, size_t> Deframe(std::string_view data) {
  std::vector<uint8_t> buffer(data.begin(), data.end());
  std::vector<Message> messages;
  WithoutInterpreterLock([&] {
    messages = kelpo_schema::transport::ExtractFrames(buffer);
  });
  const size_t consumed = data.size() - buffer.size();
  return {py::typing::List<Frame>(ToFrameList(messages)), consumed};
}

// deframe without a Python object per frame: the same frames as columns.
// The scan only reads its input, so an immutable bytes object is scanned in
// place; anything else (a bytearray that another thread could resize while
// the lock is released, a str's UTF-8 form) is copied first, as deframe does.
std::tuple<std::shared_ptr<FrameColumns>, size_t> DeframeColumns(Arg<SomeBytes> data) {
  std::string copy;
  std::string_view view = Call("deframe_columns").Bytes(data, "data");
  if (!PyBytes_Check(data.object.ptr())) {
    copy = std::string(view);
    view = copy;
  }
  auto columns = std::make_shared<FrameColumns>();
  size_t consumed;
  WithoutInterpreterLock([&] {
    consumed = kelpo_schema::transport::ExtractFrameColumns(view, columns.get());
  });
  return {std::move(columns), consumed};
}

// deframe for a stream read in pieces: the incomplete tail stays here between
// feeds, capped like the Reader's receive buffer, and drops are counted by
// cause.
//
// Calls are serialised by `mu_`, which is only ever waited for with the
// interpreter lock released.
class Deframer {
 public:
  // `log`: "stderr" or "logging" (LogRoute). `report_bad`: keep the dropped
  // chunks for take_bad.
  Deframer(std::string_view log, bool report_bad)
      : log_route_(log),
        deframer_(kelpo_schema::transport::kMaxRxBufferBytes, log_route_.log()),
        report_bad_(report_bad) {
    deframer_.KeepBadChunks(report_bad);
  }

  Deframer(const Deframer&) = delete;
  Deframer& operator=(const Deframer&) = delete;

  py::typing::List<Frame> feed(std::string_view data) {
    // Copied while the lock is held: a bytearray may be resized by another
    // thread once it is released.
    const std::vector<uint8_t> piece(data.begin(), data.end());
    std::vector<Message> messages;
    WithoutInterpreterLock([&] {
      MutexLock lock(mu_);
      messages = deframer_.Feed(piece.data(), piece.size());
      bytes_ += piece.size();
      frames_ += messages.size();
    });
    log_route_.Deliver();
    return py::typing::List<Frame>(ToFrameList(messages));
  }

  // feed as one located FrameColumns: no object per frame.
  std::shared_ptr<FrameColumns> feed_columns(std::string_view data) {
    // Copied while the lock is held, as in feed.
    const std::vector<uint8_t> piece(data.begin(), data.end());
    auto columns = std::make_shared<FrameColumns>();
    WithoutInterpreterLock([&] {
      MutexLock lock(mu_);
      deframer_.FeedColumns(piece.data(), piece.size(), columns.get());
      bytes_ += piece.size();
      frames_ += columns->size();
    });
    log_route_.Deliver();
    return columns;
  }

  // The stream has ended: an overflow run still open is told now.
  void finish() {
    WithoutInterpreterLock([&] {
      MutexLock lock(mu_);
      deframer_.Finish();
    });
    log_route_.Deliver();
  }

  // The chunks dropped since the last call as (offset, length, reason).
  py::typing::List<py::typing::Tuple<uint64_t, uint64_t, py::str>> take_bad() {
    if (!report_bad_) {
      throw std::runtime_error("take_bad(): this Deframer keeps no dropped chunks; make it with report_bad=True");
    }
    std::vector<BadChunk> bad;
    WithoutInterpreterLock([&] {
      MutexLock lock(mu_);
      bad = deframer_.TakeBadChunks();
    });
    py::typing::List<py::typing::Tuple<uint64_t, uint64_t, py::str>> taken(bad.size());
    for (size_t i = 0; i < bad.size(); ++i) {
      taken[i] = py::make_tuple(bad[i].offset, bad[i].length, bad[i].reason);
    }
    return taken;
  }

  py::dict stats() {
    DeframeCounts counts;
    uint64_t bytes, frames, tail_bytes;
    WithoutInterpreterLock([&] {
      MutexLock lock(mu_);
      counts = deframer_.counts();
      bytes = bytes_;
      frames = frames_;
      tail_bytes = deframer_.pending().size();
    });
    log_route_.Deliver();
    py::dict stats;
    stats["frames"] = frames;
    stats["bytes"] = bytes;
    stats["bad_cobs"] = counts.bad_cobs;
    stats["bad_frame"] = counts.bad_frame;
    stats["bad_header"] = counts.bad_header;
    stats["overflow_bytes"] = counts.overflow_bytes;
    stats["tail_bytes"] = tail_bytes;
    stats["diagnostics_suppressed"] = log_route_.log().Suppressed();
    return stats;
  }

 private:
  LogRoute log_route_;  // outlives the deframer that writes to it
  Mutex mu_;
  StreamDeframer deframer_ KELPO_GUARDED_BY(mu_);
  const bool report_bad_;
  uint64_t bytes_ KELPO_GUARDED_BY(mu_) = 0;
  uint64_t frames_ KELPO_GUARDED_BY(mu_) = 0;
};

}  // namespace

void RegisterCodec(py::module_& m) {
  m.def("deframe", [](Arg<SomeBytes> data) { return Deframe(Call("deframe").Bytes(data, "data")); },
        py::arg("data"),
        "Cut `data` into frames. Returns (frames, consumed): the frames of every complete,\n"
        "valid chunk in stream order, and the bytes consumed, up to and including the last\n"
        "zero byte. Keep data[consumed:] and put it in front of the next piece. Bad chunks\n"
        "are skipped with a line on stderr.");
  m.def("encode",
        [](Arg<AnInt> stream_id, Arg<AnInt> seq, Arg<AnInt> ts_ns, Arg<SomeBytes> payload) {
          const Call call("encode");
          return Encode(call.Int<uint32_t>(stream_id, "stream_id"), call.Int<uint32_t>(seq, "seq"),
                        call.Int<long long>(ts_ns, "ts_ns", Unit::kNanoseconds), call.Bytes(payload, "payload"));
        },
        py::arg("stream_id"), py::arg("seq"), py::arg("ts_ns"), py::arg("payload"),
        "One complete stuffed frame, trailing zero byte included, exactly as send() writes it.");
  m.def("deframe_columns", &DeframeColumns, py::arg("data"),
        "deframe as one FrameColumns: the same frames and consumed count, with no object per "
        "frame.");

  py::class_<Deframer>(m, "Deframer",
                       "Cuts a stream read in pieces into frames, keeping the incomplete tail.\n\n"
                       "log: \"stderr\" (default) or \"logging\" (logger \"creader\", WARNING) for\n"
                       "the lines about dropped chunks; at most 10 a second, the rest counted.\n"
                       "report_bad: keep each dropped chunk, with its offset in the stream fed,\n"
                       "for take_bad().")
      .def(py::init([](Arg<ALogTarget> log, Arg<AFlag> report_bad) {
             const Call call("Deframer");
             return std::make_unique<Deframer>(call.LogTarget(log, "log"), call.Flag(report_bad, "report_bad"));
           }),
           py::kw_only(), py::arg("log") = "stderr",
           py::arg("report_bad") = false)
      .def("feed", [](Deframer& self, Arg<SomeBytes> data) { return self.feed(Call("feed").Bytes(data, "data")); },
           py::arg("data"),
           "The frames completed by `data` (str, bytes or bytearray), in stream order.\n\n"
           "An incomplete frame at the end is kept for the next call; bytes without a\n"
           "delimiter beyond 4 MiB are given up and counted in overflow_bytes. Costs\n"
           "time in proportion to len(data). The interpreter lock is released while\n"
           "it scans.")
      .def("feed_columns",
           [](Deframer& self, Arg<SomeBytes> data) {
             return self.feed_columns(Call("feed_columns").Bytes(data, "data"));
           },
           py::arg("data"),
           "feed as one FrameColumns, with no object per frame; each frame also located in\n"
           "the stream fed so far: stream_start (its first byte) and stream_end (just past\n"
           "its zero delimiter).")
      .def("finish", &Deframer::finish,
           "The stream has ended: a run of bytes without a delimiter that is being given up ends\n"
           "here and is told, as one line and (with report_bad=True) one chunk for take_bad.\n"
           "Until its delimiter or this call, such a run is not told, so that it is told once,\n"
           "whole, however the stream was cut into pieces.")
      .def("take_bad", &Deframer::take_bad,
           "For a Deframer made with report_bad=True: the chunks dropped since the last\n"
           "call, in stream order, as (offset, length, reason): offset in the stream fed\n"
           "so far, length without the delimiter, reason \"cobs\", \"frame_too_short\",\n"
           "\"header_len_overflow\", \"crc_mismatch\", \"header_parse_error\" or \"overflow\"\n"
           "(bytes given up without a delimiter). Take them after each feed: they are\n"
           "kept until taken.")
      .def("stats", &Deframer::stats,
           "Counts since construction: frames, bytes (fed), bad_cobs, bad_frame\n"
           "(length or checksum), bad_header, overflow_bytes, tail_bytes (held for an\n"
           "incomplete frame) and diagnostics_suppressed.");
}

}  // namespace creader
