/*
 * Lets Python drive a native thread that moves bytes between a descriptor and two queues. Each
 * binding converts its arguments through a Call, so a bad value is refused by name, then hands
 * them to a PyBytePump, which owns one BytePump and starts it on construction. Calls that wait run
 * in slices under WaitInterruptibly, each slice becoming a deadline for one of the pump's own
 * waits. The object also remembers the fork generation it was made in, which decides how it is
 * destroyed.
 */
#include "byte_pump_py.h"

#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "fork_guard.h"
#include "interruptible_wait.h"
#include "transport/byte_pump.h"

namespace py = pybind11;

namespace creader {
namespace {

using kelpo_schema::transport::BytePump;

// Every wait releases the interpreter lock and honours Ctrl-C; None as a
// time-out waits without limit.
class PyBytePump {
 public:
  PyBytePump(int fd, uint64_t max_out_bytes, uint64_t max_in_bytes)
      : pump_(std::make_unique<BytePump>(fd, max_out_bytes, max_in_bytes)) {
    pump_->Start();
  }
  PyBytePump(const PyBytePump&) = delete;
  PyBytePump& operator=(const PyBytePump&) = delete;
  // In the process that made it, the unique_ptr destroys the pump as usual. After a fork the
  // generations differ, and release() drops the pointer without running BytePump's destructor, so
  // the memory stays allocated in the child.
  ~PyBytePump() {
    // A forked child has no pump thread to join, and the pump's lock may
    // have been held at the fork: the child's copy is left as it is.
    if (ForkGeneration() != fork_generation_) (void)pump_.release();
  }

  // True once queued; False when there was no room within timeout_ms
  // (nothing queued); None when the pump is stopped (nothing queued).
  std::optional<bool> write(std::string_view data, std::optional<int> timeout_ms) {
    // Copied while the interpreter lock is held, since the view may be of a bytearray that another
    // thread could resize during the wait. The loop offers the same string again after kNoRoom, so
    // it relies on TryWrite leaving it intact in that case.
    std::string bytes(data);
    for (;;) {
      switch (pump_->TryWrite(bytes)) {
        case BytePump::Offer::kQueued:
          return true;
        case BytePump::Offer::kStopped:
          return std::nullopt;
        case BytePump::Offer::kNoRoom:
          break;
      }
      // Room found here is not reserved: another writer may take it first, so the loop goes back
      // to TryWrite instead of assuming success.
      const bool room = WaitInterruptibly(Limit(timeout_ms), [&](int slice_ms) {
        return pump_->WaitRoom(bytes.size(), Deadline(slice_ms));
      });
      if (!room) return false;
    }
  }

  bool flush(std::optional<int> timeout_ms) {
    return WaitFor(timeout_ms, [&](auto deadline) { return pump_->WaitWritten(deadline); });
  }

  // Making py::bytes needs the interpreter lock, so it is held throughout. Each chunk becomes its
  // own bytes object, keeping the pump's boundaries and order.
  std::vector<py::bytes> take(uint64_t max_bytes) {
    std::vector<std::string> chunks = pump_->TakeInput(max_bytes);
    std::vector<py::bytes> taken;
    taken.reserve(chunks.size());
    for (const std::string& chunk : chunks) taken.emplace_back(chunk);
    return taken;
  }

  bool wait_input(std::optional<int> timeout_ms) {
    return WaitFor(timeout_ms, [&](auto deadline) { return pump_->WaitInput(deadline); });
  }

  bool wait_peer(std::optional<int> timeout_ms) {
    return WaitFor(timeout_ms, [&](auto deadline) { return pump_->WaitPeerPresent(deadline); });
  }

  bool peer_present() { return pump_->PeerPresent(); }

  void set_max_input(uint64_t max_in_bytes) { pump_->SetMaxInput(max_in_bytes); }

  uint64_t stop() {
    // The lock is released so that other Python threads can run while the pump's thread is being
    // stopped.
    return WithoutInterpreterLock([&] { return pump_->Stop(); });
  }

  uint64_t bytes_written() { return pump_->BytesWritten(); }
  uint64_t bytes_read() { return pump_->BytesRead(); }

 private:
  // What `wait` (one of the pump's waits, given a deadline) answers, waited
  // for in slices. Those waits give up at once when the pump is stopping,
  // so that ends the wait too, rather than asking again and again.
  template <typename Wait>
  bool WaitFor(std::optional<int> timeout_ms, Wait&& wait) {
    // Kept apart from what WaitInterruptibly returns, because the lambda also says true to end the
    // wait on a stopping pump. With nothing to report, such a pump ends the wait and the caller
    // gets false.
    bool answer = false;
    WaitInterruptibly(Limit(timeout_ms), [&](int slice_ms) {
      // Asked before Stopping(), so a true answer still counts while the pump stops, such as input
      // that is already waiting.
      answer = wait(Deadline(slice_ms));
      return answer || pump_->Stopping();
    });
    return answer;
  }

  // A negative time-out counts as 0 and is not an error: -5 gives 0, 250 gives 250, and None gives
  // kNoTimeLimit.
  static int64_t Limit(std::optional<int> timeout_ms) {
    return timeout_ms ? std::max(*timeout_ms, 0) : kNoTimeLimit;
  }
  // Computed afresh for each slice, from a steady clock that changes to the system time do not
  // move.
  static kelpo_schema::transport::SteadyClock::time_point Deadline(int slice_ms) {
    return kelpo_schema::transport::SteadyClock::now() + std::chrono::milliseconds(slice_ms);
  }

  std::unique_ptr<BytePump> pump_;
  const uint64_t fork_generation_ = ForkGeneration();
};

}  // namespace

void RegisterBytePump(py::module_& m) {
  // Comes before the class is registered, so the handler is in place before any pump records its
  // generation.
  InstallForkHandler();
  py::class_<PyBytePump>(m, "_BytePump", R"doc(For creader.testing: moves bytes between a descriptor and two
bounded queues on a native thread (see VirtualDevice).

_BytePump(fd, max_out_bytes, max_in_bytes) takes over `fd` (closed by stop()) and starts.)doc")
      .def(py::init([](Arg<AnInt> fd, Arg<AnInt> max_out_bytes, Arg<AnInt> max_in_bytes) {
             // C++ leaves the order of these conversions open, so with two bad arguments either
             // may be the one named. A negative queue bound is refused with a TypeError, while a
             // negative fd fits an int and is passed on.
             const Call call("_BytePump");
             return std::make_unique<PyBytePump>(call.Int<int>(fd, "fd"), call.Int<uint64_t>(max_out_bytes, "max_out_bytes"),
                                                 call.Int<uint64_t>(max_in_bytes, "max_in_bytes"));
           }),
           py::arg("fd"), py::arg("max_out_bytes"), py::arg("max_in_bytes"))
      .def("write",
           [](PyBytePump& pump, Arg<SomeBytes> data, Arg<AnIntOrNone> timeout_ms) {
             const Call call("write");
             // The view borrows from `data`, which the caller holds for the whole call.
             return pump.write(call.Bytes(data, "data"),
                               call.IntOrNone<int>(timeout_ms, "timeout_ms", Unit::kMilliseconds));
           },
           py::arg("data"), py::arg("timeout_ms"),
           "Queue `data`, waiting for room up to timeout_ms (None: no limit). True when queued, False\n"
           "when there was no room in time, None when stopped; nothing is queued unless True.")
      .def("flush",
           [](PyBytePump& pump, Arg<AnIntOrNone> timeout_ms) {
             // A time-out beyond an int's range, such as 2147483648, raises a TypeError that
             // states the range.
             return pump.flush(Call("flush").IntOrNone<int>(timeout_ms, "timeout_ms", Unit::kMilliseconds));
           },
           py::arg("timeout_ms"),
           "Wait until everything queued is written; False after timeout_ms or when stopped.")
      .def("take",
           [](PyBytePump& pump, Arg<AnInt> max_bytes) {
             return pump.take(Call("take").Int<uint64_t>(max_bytes, "max_bytes"));
           },
           py::arg("max_bytes"),
           "The reads waiting, oldest first: at least one, then more while they fit in max_bytes\n"
           "(0: all).")
      .def("wait_input",
           [](PyBytePump& pump, Arg<AnIntOrNone> timeout_ms) {
             return pump.wait_input(Call("wait_input").IntOrNone<int>(timeout_ms, "timeout_ms", Unit::kMilliseconds));
           },
           py::arg("timeout_ms"),
           "Wait until input waits; False after timeout_ms, or when stopped with none waiting.")
      .def("wait_peer",
           [](PyBytePump& pump, Arg<AnIntOrNone> timeout_ms) {
             return pump.wait_peer(Call("wait_peer").IntOrNone<int>(timeout_ms, "timeout_ms", Unit::kMilliseconds));
           },
           py::arg("timeout_ms"),
           "Wait until the far side is held open; False after timeout_ms or when stopped.")
      .def("set_max_input",
           [](PyBytePump& pump, Arg<AnInt> max_in_bytes) {
             pump.set_max_input(Call("set_max_input").Int<uint64_t>(max_in_bytes, "max_in_bytes"));
           },
           py::arg("max_in_bytes"),
           "Bound the input waiting untaken to max_in_bytes from now on (0: read nothing).")
      .def_property_readonly("peer_present", &PyBytePump::peer_present,
                             "The far side is held open (a pty's slave, by some program).")
      .def("stop", &PyBytePump::stop,
           "Stop the thread and close the descriptor; returns the bytes of output given up.\n"
           "Input read stays for take().")
      .def_property_readonly("bytes_written", &PyBytePump::bytes_written)
      .def_property_readonly("bytes_read", &PyBytePump::bytes_read);
}

}  // namespace creader
