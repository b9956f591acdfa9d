// What the module does about the interpreter's exit.
//
// At exit CPython 3.12 ends a daemon thread that asks for the interpreter
// lock with pthread_exit, which unwinds the thread's stack like an exception.
// An unwind that leaves a destructor (a scoped release of the lock that takes
// it back on scope exit) or any noexcept function calls std::terminate, so
// the lock released for a native wait is taken back in plain code only
// (WithoutInterpreterLock), where the unwind passes through as CPython
// expects. A thread that would be ended, asking once the exit is under way,
// is parked instead, so nothing unwinds at all in the usual case.
//
// The module's exit hook runs among the interpreter's atexit hooks; from then
// on the diagnostic lines of Readers and Deframers are dropped: a device that
// goes away because the program is ending (a VirtualDevice closed by its own
// exit hook) is no news.
#ifndef CREADER_INTERPRETER_EXIT_H_
#define CREADER_INTERPRETER_EXIT_H_

#include <pybind11/pybind11.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace creader {

// Registers the exit hook; from module initialisation.
void WatchInterpreterExit(pybind11::module_& m);
// Moves the exit hook ahead of every hook registered so far (atexit runs the
// last registered first), so that it runs before the exit hooks of what a
// Reader was started after. Interpreter lock held.
void RunExitHookFirst();
// The exit hook has run: the interpreter is exiting. Any thread, no lock.
bool InterpreterExiting();
// Takes the interpreter lock back after PyEval_SaveThread. Never call it
// from a destructor or a noexcept function (see above).
void RetakeInterpreterLock(PyThreadState* state);

// Runs `work()` with the interpreter lock released and returns its result;
// the lock is held again on return and when `work` throws.
template <typename Work>
auto WithoutInterpreterLock(Work&& work) -> std::invoke_result_t<Work&> {
  using Result = std::invoke_result_t<Work&>;
  PyThreadState* const state = PyEval_SaveThread();
  if constexpr (std::is_void_v<Result>) {
    try {
      work();
    } catch (...) {
      RetakeInterpreterLock(state);
      throw;
    }
    RetakeInterpreterLock(state);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(work());
    } catch (...) {
      RetakeInterpreterLock(state);
      throw;
    }
    RetakeInterpreterLock(state);
    return std::move(*result);
  }
}

}  // namespace creader

#endif  // CREADER_INTERPRETER_EXIT_H_
