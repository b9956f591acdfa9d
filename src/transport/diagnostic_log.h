// DiagnosticLog: the diagnostic lines of one component ("kelpo-schema: ..."),
// rate-limited and never blocking.
//
// At most kLinesPerInterval lines are written per one-second interval; the
// rest are counted, and when an interval with suppressed lines has ended the
// next Emit or Tick writes one line "kelpo-schema: N diagnostics suppressed".
// A line the writer could not take (its target would block, a queue is full)
// counts as suppressed too, so Suppressed() is the exact number of lines that
// never reached the target.
//
// Thread-safe: Emit and Tick may run on any thread. The writer is called
// under the log's mutex, so it must never block; it never sees two lines at
// once and lines keep their order.
#ifndef KELPO_TRANSPORT_DIAGNOSTIC_LOG_H_
#define KELPO_TRANSPORT_DIAGNOSTIC_LOG_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/steady_clock.h"
#include "transport/thread_annotations.h"

namespace kelpo_schema::transport {

class DiagnosticLog {
 public:
  // Writes one whole line, newline included, without ever blocking. True when
  // the line was written; false when it was not (the target would block, is
  // gone, or is full).
  using Writer = std::function<bool(std::string_view line)>;
  static constexpr int kLinesPerInterval = 10;
  static constexpr int64_t kIntervalNs = 1000000000;
  // Longer lines are cut: a line stays one write below PIPE_BUF, so lines
  // from several writers never interleave on a pipe.
  static constexpr size_t kMaxLineBytes = 256;

  // Standard error without blocking (WriteStderrLine), on the steady clock.
  DiagnosticLog();
  // `writer` on the steady clock.
  explicit DiagnosticLog(Writer writer);
  DiagnosticLog(Writer writer, NowNsFn now_ns);

  DiagnosticLog(const DiagnosticLog&) = delete;
  DiagnosticLog& operator=(const DiagnosticLog&) = delete;

  // One line; "\n" is added when missing.
  void Emit(std::string_view line);
  // printf-style Emit.
  void Emitf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the suppressed-lines summary once its interval has ended; costs
  // one atomic load when nothing is waiting to be reported. For owners that
  // tick periodically, so a flood's summary appears after the flood stops.
  void Tick();

  // Writes the summary now, whether or not its interval has ended: for an
  // owner that stops, so that no count is left unreported.
  void Flush();

  // Lines never written since construction; only grows.
  uint64_t Suppressed() const { return suppressed_.load(std::memory_order_relaxed); }

  // A loss that comes in floods (frames given up by a full queue) is told
  // with its count, as `before` COUNT `after`: the first loss at once, later
  // ones added up and told at most once per interval (by Count, Tick or
  // Flush), each line with the count since the line before, so the lines add
  // up to the whole loss. Such lines are outside kLinesPerInterval: each
  // already stands for many. Returns the handle for Count.
  size_t AddTally(std::string_view before, std::string_view after);
  // Adds `n` to the tally `tally` and tells it if its interval allows.
  void Count(size_t tally, uint64_t n);

 private:
  struct Tally {
    std::string before;
    std::string after;
    uint64_t untold = 0;
    bool told = false;  // a line was written at told_ns
    int64_t told_ns = 0;
  };

  // Writes the tallies whose count waits and whose interval has ended (or
  // all that wait, when `now` is false), keeping any the writer refused.
  void TellTallies(int64_t now_ns, bool now) KELPO_REQUIRES(mu_);
  void Tell(Tally& tally, int64_t now_ns) KELPO_REQUIRES(mu_);
  // Starts a new interval when the current one has ended, writing the
  // summary of the ended one first.
  void RollInterval(int64_t now_ns) KELPO_REQUIRES(mu_);
  void WriteSummary() KELPO_REQUIRES(mu_);
  void CountSuppressed() KELPO_REQUIRES(mu_);

  const Writer writer_;
  const NowNsFn now_ns_;
  Mutex mu_;
  bool interval_open_ KELPO_GUARDED_BY(mu_) = false;
  int64_t interval_start_ns_ KELPO_GUARDED_BY(mu_) = 0;
  int lines_in_interval_ KELPO_GUARDED_BY(mu_) = 0;
  // Suppressed since the last summary line written; changed under mu_, read
  // without it by the fast paths of Tick and Flush.
  std::atomic<uint64_t> unreported_{0};
  std::atomic<uint64_t> suppressed_{0};
  std::vector<Tally> tallies_ KELPO_GUARDED_BY(mu_);
  // Some tally's count waits to be told; read without mu_ by Tick and Flush.
  std::atomic<bool> tally_waits_{false};
};

// The log of callers that have none of their own (ExtractFrames without a
// log argument): standard error, shared by the whole process.
DiagnosticLog& ProcessDiagnosticLog();

}  // namespace kelpo_schema::transport

#endif  // KELPO_TRANSPORT_DIAGNOSTIC_LOG_H_
