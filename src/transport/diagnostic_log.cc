/*
 * Passes diagnostic lines to a writer at a bounded rate and turns what it holds back into counts
 * that are written later. Emitf formats and hands over to Emit, which rolls the interval if it has
 * ended and then writes or counts the line; Tick and Flush bring out waiting counts when no
 * further line comes. Tallies run beside this, each on its own interval, without using up the line
 * quota. Writer calls and counter changes happen under mu_, while two atomics let Tick and Flush
 * return without the lock when nothing waits.
 */
#include "transport/diagnostic_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "transport/stderr_line.h"

namespace kelpo_schema::transport {
DiagnosticLog::DiagnosticLog() : DiagnosticLog(WriteStderrLine, SteadyNowNs) {}

DiagnosticLog::DiagnosticLog(Writer writer) : DiagnosticLog(std::move(writer), SteadyNowNs) {}

DiagnosticLog::DiagnosticLog(Writer writer, NowNsFn now_ns)
    : writer_(std::move(writer)), now_ns_(std::move(now_ns)) {}

void DiagnosticLog::Emit(std::string_view line) {
  // Built before the lock: a line is short, and the writer sees it whole.
  char buffer[kMaxLineBytes];
  // One byte is kept for the newline: 10000 characters are cut to 255 and leave as 256 bytes. An
  // empty line leaves as a bare newline.
  if (line.size() > kMaxLineBytes - 1) line = line.substr(0, kMaxLineBytes - 1);
  line.copy(buffer, line.size());
  size_t length = line.size();
  if (length == 0 || buffer[length - 1] != '\n') buffer[length++] = '\n';

  MutexLock lock(mu_);
  RollInterval(now_ns_());
  if (lines_in_interval_ >= kLinesPerInterval) {
    CountSuppressed();
    return;
  }
  // Counted before the write, so a line the writer refuses still uses up one of the interval's
  // places.
  ++lines_in_interval_;
  if (!writer_(std::string_view(buffer, length))) CountSuppressed();
}

void DiagnosticLog::Emitf(const char* format, ...) {
  char buffer[kMaxLineBytes];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  Emit(std::string_view(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1)));
}

void DiagnosticLog::Tick() {
  if (unreported_.load(std::memory_order_relaxed) == 0 && !tally_waits_.load(std::memory_order_relaxed)) return;
  MutexLock lock(mu_);
  const int64_t now_ns = now_ns_();
  RollInterval(now_ns);
  TellTallies(now_ns, /*now=*/false);
}

void DiagnosticLog::Flush() {
  if (unreported_.load(std::memory_order_relaxed) == 0 && !tally_waits_.load(std::memory_order_relaxed)) return;
  MutexLock lock(mu_);
  // The interval is not rolled here, so a flush gives no fresh quota: after 10 lines, the next one
  // in the same interval is still suppressed.
  WriteSummary();
  TellTallies(now_ns_(), /*now=*/true);
}

size_t DiagnosticLog::AddTally(std::string_view before, std::string_view after) {
  MutexLock lock(mu_);
  tallies_.push_back(Tally{std::string(before), std::string(after)});
  return tallies_.size() - 1;
}

void DiagnosticLog::Count(size_t tally, uint64_t n) {
  if (n == 0) return;
  MutexLock lock(mu_);
  Tally& counted = tallies_.at(tally);
  counted.untold += n;
  const int64_t now_ns = now_ns_();
  if (!counted.told || now_ns - counted.told_ns >= kIntervalNs) Tell(counted, now_ns);
  // Only ever set here, since another tally may still be waiting; TellTallies looks at all of them
  // and is the one to clear it.
  if (counted.untold != 0) tally_waits_.store(true, std::memory_order_relaxed);
}

void DiagnosticLog::TellTallies(int64_t now_ns, bool now) {
  bool waits = false;
  for (Tally& tally : tallies_) {
    // With `now` true every waiting tally is tried. A tally whose first line was refused has
    // `told` still false, so it is retried without waiting out an interval.
    if (tally.untold != 0 && (now || !tally.told || now_ns - tally.told_ns >= kIntervalNs)) Tell(tally, now_ns);
    waits |= tally.untold != 0;
  }
  tally_waits_.store(waits, std::memory_order_relaxed);
}

void DiagnosticLog::Tell(Tally& tally, int64_t now_ns) {
  char line[kMaxLineBytes];
  const int n = std::snprintf(line, sizeof line, "%s%llu%s\n", tally.before.c_str(),
                              static_cast<unsigned long long>(tally.untold), tally.after.c_str());
  if (n < 0) return;
  const size_t length = std::min(static_cast<size_t>(n), sizeof line - 1);
  // A refused line is not lost: its count is told with the next one.
  if (!writer_(std::string_view(line, length))) return;
  tally.untold = 0;
  tally.told = true;
  tally.told_ns = now_ns;
}

void DiagnosticLog::RollInterval(int64_t now_ns) {
  if (interval_open_ && now_ns - interval_start_ns_ < kIntervalNs) return;
  WriteSummary();
  interval_open_ = true;
  // Intervals start at the call that opens them, not on a fixed grid: after a start at 0 ms, a
  // line at 1500 ms opens one that lasts until 2500 ms.
  interval_start_ns_ = now_ns;
  lines_in_interval_ = 0;
}

void DiagnosticLog::WriteSummary() {
  const uint64_t unreported = unreported_.load(std::memory_order_relaxed);
  if (unreported == 0) return;
  char summary[96];
  const int n = std::snprintf(summary, sizeof summary, "kelpo-schema: %llu diagnostics suppressed\n",
                              static_cast<unsigned long long>(unreported));
  // An unwritten summary is not a lost diagnostic: its count is carried into
  // the next one.
  if (writer_(std::string_view(summary, static_cast<size_t>(n)))) {
    // No count added since the load can be wiped out, because counts change only under mu_, which
    // is held here.
    unreported_.store(0, std::memory_order_relaxed);
  }
}

void DiagnosticLog::CountSuppressed() {
  unreported_.fetch_add(1, std::memory_order_relaxed);
  suppressed_.fetch_add(1, std::memory_order_relaxed);
}

DiagnosticLog& ProcessDiagnosticLog() {
  // Never destroyed: a thread may still log while the process exits.
  static DiagnosticLog* const log = new DiagnosticLog();
  return *log;
}

}  // namespace kelpo_schema::transport
