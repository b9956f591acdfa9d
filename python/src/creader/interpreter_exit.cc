#include "interpreter_exit.h"

#include <unistd.h>

#include <atomic>

namespace py = pybind11;

namespace creader {
namespace {

std::atomic<bool> exiting{false};
// The thread that ran the exit hook: the one that finalizes the interpreter.
std::atomic<unsigned long> exiting_thread{0};

bool Finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

void OnExit() {
  exiting_thread.store(PyThread_get_thread_ident());
  exiting.store(true);
}

// Never destroyed: atexit may hold it until the very end.
py::object& Hook() {
  static py::object* const hook = new py::object(py::cpp_function(&OnExit));
  return *hook;
}

}  // namespace

void WatchInterpreterExit(py::module_& m) {
  (void)m;
  py::module_::import("atexit").attr("register")(Hook());
}

void RunExitHookFirst() {
  const py::module_ atexit = py::module_::import("atexit");
  atexit.attr("unregister")(Hook());
  atexit.attr("register")(Hook());
}

bool InterpreterExiting() { return exiting.load(std::memory_order_relaxed) || Finalizing(); }

void RetakeInterpreterLock(PyThreadState* state) {
  if (exiting.load() && Finalizing() && PyThread_get_thread_ident() != exiting_thread.load()) {
    // The interpreter would end this thread here; a thread that sleeps until
    // the process ends unwinds nothing.
    for (;;) pause();
  }
  PyEval_RestoreThread(state);
}

}  // namespace creader
