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
  if (unreported_.load(std::memory_order_relaxed) == 0) return;
  MutexLock lock(mu_);
  RollInterval(now_ns_());
}

void DiagnosticLog::Flush() {
  if (unreported_.load(std::memory_order_relaxed) == 0) return;
  MutexLock lock(mu_);
  WriteSummary();
}

void DiagnosticLog::RollInterval(int64_t now_ns) {
  if (interval_open_ && now_ns - interval_start_ns_ < kIntervalNs) return;
  WriteSummary();
  interval_open_ = true;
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
