// Where the diagnostic lines of one Reader or Deframer go: standard error, or
// Python's logging (logger "creader", level WARNING).
//
// Lines for logging are produced on threads that must never take the
// interpreter lock (the I/O thread), so they wait in a small bounded queue
// and are handed to logging on a Python thread: by the owner's Python-facing
// calls (Deliver) and by a pending call that the producing thread schedules
// with Py_AddPendingCall, which needs neither the lock nor a thread state.
// A full queue refuses the line; the DiagnosticLog counts it as suppressed.
//
// Each logging record names its source in the attribute `device`: the
// Reader's device path, or None for a Deframer, so that one formatter with
// %(device)s serves both and several Readers' lines can be told apart.
#ifndef CREADER_LOG_ROUTE_H_
#define CREADER_LOG_ROUTE_H_

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/diagnostic_log.h"
#include "transport/thread_annotations.h"

namespace creader {

// Lines bound for logging. Push from any thread without the interpreter
// lock; Deliver with it.
class LoggingQueue : public std::enable_shared_from_this<LoggingQueue> {
 public:
  // About six seconds of lines at the log's rate limit.
  static constexpr size_t kCapacity = 64;

  // `device`: the path the records name; none for a Deframer.
  explicit LoggingQueue(std::optional<std::string> device) : device_(std::move(device)) {}

  // False when the queue is full. Schedules a delivery on a Python thread.
  bool Push(std::string_view line);
  // Hands every queued line to logging, in order. Interpreter lock held.
  // Never raises: a failing logging call is reported as unraisable.
  void Deliver();

 private:
  void ScheduleDelivery();
  // The records' `device`: the path as a str, or None.
  pybind11::object DevicePath() const;
  static int DeliverPending(void* holder);

  const std::optional<std::string> device_;
  kelpo_schema::transport::Mutex mu_;
  std::vector<std::string> lines_ KELPO_GUARDED_BY(mu_);
  // A pending call is scheduled and has not started; cleared before it
  // delivers, so a line pushed meanwhile schedules another.
  std::atomic<bool> delivery_scheduled_{false};
  bool delivering_ = false;  // guarded by the interpreter lock
};

class LogRoute {
 public:
  // `target` is "stderr" or "logging"; anything else raises ValueError.
  // `device` names the records' source for logging (a Reader's path).
  explicit LogRoute(std::string_view target, std::optional<std::string> device = std::nullopt);

  LogRoute(const LogRoute&) = delete;
  LogRoute& operator=(const LogRoute&) = delete;

  kelpo_schema::transport::DiagnosticLog& log() { return log_; }
  // Lines waiting for logging go out now; nothing for "stderr". Interpreter
  // lock held.
  void Deliver() {
    if (queue_) queue_->Deliver();
  }

 private:
  const std::shared_ptr<LoggingQueue> queue_;  // null for "stderr"
  kelpo_schema::transport::DiagnosticLog log_;
};

}  // namespace creader

#endif  // CREADER_LOG_ROUTE_H_
