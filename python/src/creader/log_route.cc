#include "log_route.h"

#include <pybind11/pybind11.h>

#include <new>
#include <utility>

#include "interpreter_exit.h"
#include "transport/stderr_line.h"

namespace py = pybind11;

namespace creader {

bool LoggingQueue::Push(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);  // logging ends records itself
  bool queued = false;
  {
    kelpo_schema::transport::MutexLock lock(mu_);
    if (lines_.size() < kCapacity) {
      lines_.emplace_back(line);
      queued = true;
    }
  }
  ScheduleDelivery();  // also when full: a failed schedule is retried here
  return queued;
}

void LoggingQueue::ScheduleDelivery() {
  if (delivery_scheduled_.exchange(true)) return;
  // An interpreter shutting down (a Reader it never collected) takes no more
  // calls; its lines stay queued.
  if (!Py_IsInitialized()) {
    delivery_scheduled_.store(false);
    return;
  }
  // The pending call owns a reference, so the queue outlives its owner if
  // the call runs after the owner is gone.
  auto* holder = new (std::nothrow) std::shared_ptr<LoggingQueue>(shared_from_this());
  if (holder != nullptr && Py_AddPendingCall(&LoggingQueue::DeliverPending, holder) == 0) return;
  // The interpreter's queue of pending calls is full: the next line tries
  // again, and the owner's Python-facing calls deliver meanwhile.
  delete holder;
  delivery_scheduled_.store(false);
}

int LoggingQueue::DeliverPending(void* holder) {
  using Holder = std::shared_ptr<LoggingQueue>;
  const std::unique_ptr<Holder> queue(static_cast<Holder*>(holder));
  (*queue)->delivery_scheduled_.store(false);
  (*queue)->Deliver();
  return 0;  // an error here would surface in whatever code the thread runs
}

void LoggingQueue::Deliver() {
  // A logging handler may release the lock; a delivery running meanwhile on
  // another thread takes the later lines too, so lines stay in order.
  if (delivering_) return;
  delivering_ = true;
  try {
    py::object logger;
    py::dict extra;
    for (;;) {
      std::vector<std::string> lines;
      {
        kelpo_schema::transport::MutexLock lock(mu_);
        lines.swap(lines_);
      }
      if (lines.empty()) break;
      if (!logger) {
        logger = py::module_::import("logging").attr("getLogger")("creader");
        extra["device"] = DevicePath();
      }
      for (const std::string& line : lines) {
        // A line cut at the length limit may end inside a UTF-8 sequence.
        PyObject* text = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
        if (text == nullptr) throw py::error_already_set();
        logger.attr("warning")(py::reinterpret_steal<py::str>(text), py::arg("extra") = extra);
      }
    }
  } catch (py::error_already_set& error) {
    error.discard_as_unraisable("delivering kelpo-schema diagnostics to logging");
  }
  delivering_ = false;
}

py::object LoggingQueue::DevicePath() const {
  if (!device_) return py::none();
  // As os.fsdecode names it: the bytes of a path the locale cannot decode
  // survive.
  PyObject* path = PyUnicode_DecodeFSDefaultAndSize(device_->data(), static_cast<Py_ssize_t>(device_->size()));
  if (path == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(path);
}

namespace {

// Once the interpreter exits, lines are dropped as written: a link lost
// because the program is ending is no news.
kelpo_schema::transport::DiagnosticLog::Writer WriterFor(const std::shared_ptr<LoggingQueue>& queue) {
  if (!queue) {
    return [](std::string_view line) {
      return InterpreterExiting() || kelpo_schema::transport::WriteStderrLine(line);
    };
  }
  return [queue](std::string_view line) { return InterpreterExiting() || queue->Push(line); };
}

}  // namespace

LogRoute::LogRoute(std::string_view target, std::optional<std::string> device)
    : queue_(target == "logging" ? std::make_shared<LoggingQueue>(std::move(device)) : nullptr),
      log_(WriterFor(queue_)) {
  if (!queue_ && target != "stderr") {
    throw py::value_error("log must be \"stderr\" or \"logging\", not \"" + std::string(target) + "\"");
  }
}

}  // namespace creader
