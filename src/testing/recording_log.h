// A DiagnosticLog whose lines the test keeps, for asserting on what a unit
// reported without capturing the process's standard error (which every unit
// built without a log of its own shares, rate limit included).
#ifndef KELPO_TESTING_RECORDING_LOG_H_
#define KELPO_TESTING_RECORDING_LOG_H_

#include <string>
#include <string_view>
#include <vector>

#include "transport/diagnostic_log.h"
#include "transport/thread_annotations.h"

namespace kelpo_schema::testing {

// Lines may arrive on any thread (an I/O thread); read them on the test's.
class RecordingLog {
 public:
  transport::DiagnosticLog& log() { return log_; }

  std::vector<std::string> Lines() {
    transport::MutexLock lock(mutex_);
    return lines_;
  }
  // Every line so far, newlines included.
  std::string Text() {
    std::string text;
    for (const std::string& line : Lines()) text += line;
    return text;
  }

 private:
  transport::Mutex mutex_;
  std::vector<std::string> lines_ KELPO_GUARDED_BY(mutex_);
  transport::DiagnosticLog log_{[this](std::string_view line) {
    transport::MutexLock lock(mutex_);
    lines_.emplace_back(line);
    return true;
  }};
};

}  // namespace kelpo_schema::testing

#endif  // KELPO_TESTING_RECORDING_LOG_H_
