/*
 * Exposes the native Reader to Python as a class whose methods are thin layers over the C++ ones.
 * Arguments arrive in Arg wrappers and are converted by a Call that carries the Python method's
 * name. Conversion is complete before the Reader is entered, so a refused argument leaves its
 * state alone. Bindings that need the Python object itself, to return it or hand it on, take
 * py::object instead of Reader&. No binding here releases the interpreter lock: Reader does that
 * inside its own waits, and its send path relies on the lock being held otherwise.
 */
#include "reader_py.h"

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "arguments.h"
#include "frame_iterator_py.h"
#include "reader.h"

namespace py = pybind11;

namespace creader {
namespace {

// The send queue's bound is the priority lane's, whatever it is.
std::string SendDoc() {
  // The text is built at run time so that the number in it follows the lane's constant. The string
  // is a temporary at the place of use: it lives to the end of the whole def() chain, and pybind11
  // copies a docstring while it registers the function, so passing c_str() is enough.
  return "Queue one frame for the device. With wait_ms 0 it never waits: when " +
         std::to_string(kelpo_schema::transport::SendLanes::kPriorityLaneFrames) +
         " frames\n"
         "are already queued the oldest is given up (stats()['out_evicted']). With\n"
         "wait_ms > 0 a full queue makes it wait for room, interpreter lock released, and\n"
         "after wait_ms ms it raises TimeoutError with nothing queued. Ctrl-C interrupts\n"
         "the wait. Frames for a file or FIFO opened read-only are discarded\n"
         "(stats()['out_discarded']).";
}

}  // namespace

// pybind11 renders each signature during def(), so bound classes used as return types, such as
// FrameColumns and FrameIterator, must be registered earlier if the signatures are to show their
// Python names.
void RegisterReader(py::module_& m) {
  // ReaderLifecycle's constructor calls this as well, so it has to bear being called repeatedly.
  // Calling it here puts the handler in place before Python can make its first Reader.
  InstallForkHandler();

  // The docstring spells out defaults that are set again in py::init below: 4096 for max_depth,
  // and 67108864 for max_bytes, which is kDefaultMaxBytes (64 << 20). Change each pair together.
  py::class_<Reader> reader(m, "Reader", R"doc(A serial device read and written by a native I/O thread.

Reader(path, max_depth=4096, *, log="stderr", max_bytes=67108864, raw=False) opens the device at
`path` (str, bytes or os.PathLike; raw, non-blocking); a device that is missing or goes away is not an
error: it shows as missing frames and is reopened in the background. A
regular file or a FIFO is opened read-only and read once, which replays a
capture no faster than its frames are collected, so none is dropped; frames
sent to it are discarded. A block device, a directory or a socket is never
opened. Received frames wait until collected; of those, at most the newest
`max_depth` frames and `max_bytes` payload bytes are kept (a single larger
frame is kept alone), and older ones are counted in dropped().

Use it as a context manager, which starts it and stops it:

    with Reader("/dev/ttyACM0") as reader:
        for frame in reader.frames():
            ...

Diagnostic lines (bad frames, a stalled link, a path that is missing or is
not a device, each said once) go to standard error, or with
log="logging" to the logger "creader" at WARNING; at most 10 a second, the
rest counted.

With raw=True nothing is decoded: poll_raw() returns each read as it came,
with the host's receive time (what a recorder keeps); the frame calls raise
RuntimeError.

Integer arguments take an int, or an object with __index__. Anything else
(a float, a str, None where None is not the default) and an int outside the
argument's range raise TypeError naming the call, the argument, what it got
and what it takes, and nothing changes. The ranges: timeouts
(timeout_ms, wait_ms) -2**31 to 2**31 - 1; counts (max_depth, max_frames,
max_chunks, max_bytes) 0 to 2**64 - 1; stream_id and seq 0 to 2**32 - 1;
ts_ns -2**63 to 2**63 - 1.

A Reader inherited by a forked child raises RuntimeError there; make a new
one in the child.)doc");
  // Methods without arguments are bound straight to the member function; those with arguments go
  // through a lambda that converts them. The name given to each conversion appears in the
  // TypeError text, so it must match the py::arg name that callers see.
  reader
      .def(py::init([](Arg<APath> path, Arg<AnInt> max_depth, Arg<ALogTarget> log, Arg<AnInt> max_bytes,
                       Arg<AFlag> raw) {
             // If any conversion throws, no Reader is made. C++ leaves the order in which function
             // arguments are evaluated open, so with two bad arguments in one call, which of them
             // the error names is not fixed.
             const Call call("Reader");
             // The class_ uses pybind11's default unique_ptr holder, so the Python object takes
             // over this pointer and deallocating it runs ~Reader.
             return std::make_unique<Reader>(call.Path(path, "path"), call.Int<size_t>(max_depth, "max_depth"),
                                             call.LogTarget(log, "log"), call.Int<uint64_t>(max_bytes, "max_bytes"),
                                             call.Flag(raw, "raw"));
           }),
           py::arg("path"),
           py::arg("max_depth") = 4096, py::kw_only(), py::arg("log") = "stderr",
           py::arg("max_bytes") = Reader::kDefaultMaxBytes, py::arg("raw") = false)
      .def("start", &Reader::start,
           "Start the I/O thread. Does nothing if already started. After stop(), the Reader\n"
           "starts again: the device is reopened, and poll_batch, frames() and fileno() wait\n"
           "for frames again (not after a replayed file has ended). Waits for a stop() in\n"
           "progress on another thread; raises RuntimeError when called during a stop() on\n"
           "the same thread (from a signal handler).")
      .def("stop", [](Reader& reader) { reader.stop(); },
           "Write out the frames sent before the call while the device takes them, then stop\n"
           "and join the I/O thread and close the device; waiting calls return at once, and\n"
           "until start() poll_batch never waits (frames already received are still\n"
           "returned). Returns once the frames are written, after 1 s in which the device\n"
           "took no byte, after 3 s in all however steadily it takes them, or at once when\n"
           "the device is closed; frames left are counted in stats()['out_discarded'].\n"
           "Ctrl-C ends the wait (the Reader still stops). Does nothing if not started.\n"
           "Called from a signal handler during another stop() on the same thread, it\n"
           "returns at once and that stop() completes; on another thread, it returns once\n"
           "that stop() has completed.")
      .def("poll_batch",
           [](Reader& reader, Arg<AnInt> timeout_ms, Arg<AnInt> max_frames) {
             // One Call serves both conversions, so an error about either argument names
             // poll_batch. A timeout_ms of 2.5, for example, raises before any frame is taken from
             // the inbox.
             const Call call("poll_batch");
             // The typing wrapper gives the signature its element type; it holds the same list
             // that Reader built and does not check the elements.
             return py::typing::List<Frame>(reader.poll_batch(
                 call.Int<int>(timeout_ms, "timeout_ms", Unit::kMilliseconds), call.Int<size_t>(max_frames, "max_frames")));
           },
           py::arg("timeout_ms"), py::arg("max_frames") = 0,
           "Return up to `max_frames` (0: all) received frames, oldest first, waiting up to\n"
           "`timeout_ms` ms for the first one (0 or less: no waiting). Returns an empty list\n"
           "on time-out. Ctrl-C interrupts the wait.")
      .def("send",
           [](Reader& reader, Arg<AnInt> stream_id, Arg<AnInt> seq, Arg<AnInt> ts_ns, Arg<SomeBytes> payload,
              Arg<AnInt> wait_ms) {
             const Call call("send");
             // The target types set the accepted ranges. For stream_id and seq, -1 and 4294967296
             // are refused instead of wrapping to 4294967295 and 0. With wait_ms above 0 this call
             // can block, but Reader lets other Python threads run meanwhile.
             reader.send(call.Int<uint32_t>(stream_id, "stream_id"), call.Int<uint32_t>(seq, "seq"),
                         call.Int<long long>(ts_ns, "ts_ns", Unit::kNanoseconds), call.Bytes(payload, "payload"),
                         call.Int<int>(wait_ms, "wait_ms", Unit::kMilliseconds));
           },
           py::arg("stream_id"), py::arg("seq"), py::arg("ts_ns"),
           py::arg("payload"), py::kw_only(), py::arg("wait_ms") = 0, SendDoc().c_str())
      .def("flush",
           [](Reader& reader, Arg<AnInt> timeout_ms) {
             // A refused timeout_ms never reaches Reader::flush, so the losses that the next flush
             // has to answer for stay as they were.
             return reader.flush(Call("flush").Int<int>(timeout_ms, "timeout_ms", Unit::kMilliseconds));
           },
           py::arg("timeout_ms"),
           "Wait until every frame sent before the call is written to the device. True when\n"
           "it is (at once if nothing is queued); False after timeout_ms ms, at once while\n"
           "the device is closed, or when frames were lost instead: any frame given up since\n"
           "the previous flush ended, even before this call began (see stats()). Ctrl-C\n"
           "interrupts the wait.")
      .def("try_send",
           [](Reader& reader, Arg<AnInt> stream_id, Arg<AnInt> seq, Arg<AnInt> ts_ns, Arg<SomeBytes> payload) {
             const Call call("try_send");
             // False leaves the frame with the caller, who may try again. An event loop should
             // call _arm_progress(), then this, and wait on _progress_fd() only after False: if it
             // armed after the failed try, room made between the two would go unnoticed.
             return reader.try_send(call.Int<uint32_t>(stream_id, "stream_id"), call.Int<uint32_t>(seq, "seq"),
                                    call.Int<long long>(ts_ns, "ts_ns", Unit::kNanoseconds),
                                    call.Bytes(payload, "payload"));
           },
           py::arg("stream_id"), py::arg("seq"), py::arg("ts_ns"), py::arg("payload"),
           "Queue one frame only if the send queue has room for it with nothing given up;\n"
           "True if it was queued, False (nothing queued) if the queue is full. Never waits.\n"
           "creader.aio.send waits for room this way without blocking the event loop.")
      .def("wait_connected",
           [](Reader& reader, Arg<AnInt> timeout_ms) {
             // The single argument needs no named Call; the temporary lives until the return
             // expression is finished.
             return reader.wait_connected(
                 Call("wait_connected").Int<int>(timeout_ms, "timeout_ms", Unit::kMilliseconds));
           },
           py::arg("timeout_ms"),
           "Wait until the device is open; True when it is (at once if it already is),\n"
           "False after timeout_ms ms. Interpreter lock released; Ctrl-C interrupts the\n"
           "wait. The link is opened by a started Reader: a Reader never started, or\n"
           "stopped, waits its whole timeout unless the device is open already.")
      .def("_progress_fd", &Reader::progress_fd,
           "For creader.aio: a descriptor that turns readable at the I/O thread's next\n"
           "progress (frames written, room made, the link opened or closed) once armed by\n"
           "_arm_progress(). Owned by the Reader: do not read it or close it.")
      .def("_arm_progress", &Reader::arm_progress,
           "For creader.aio: empty _progress_fd() and arm it for the next progress. Arm,\n"
           "then test what you wait for, then wait for the descriptor.")
      .def("_flush_mark", [](Reader& reader) { return py::typing::Tuple<int, int, int>(reader.flush_mark()); },
           "For creader.aio: a mark of the frames sent so far, for _flush_state().")
      .def("_flush_state",
           [](Reader& reader, Arg<AFlushMark> mark) {
             // The result is an optional<bool>, which pybind11/stl.h turns into True, False or
             // None; without that include the return type has no conversion. Callers must tell
             // None from False, since both are falsy in Python: None means keep waiting, False
             // means give up.
             return reader.flush_state(Call("_flush_state").Tuple(mark, "mark", "what _flush_mark() returned"));
           },
           py::arg("mark"),
           "For creader.aio: flush() without waiting, for the frames sent before `mark`:\n"
           "True once written, False when lost or while the device is closed, None while\n"
           "still on their way.")
      .def("dropped", &Reader::dropped,
           "The number of received frames given up because max_depth frames or max_bytes\n"
           "payload bytes were already waiting. A replayed file or FIFO waits instead.")
      .def("poll_columns",
           [](Reader& reader, Arg<AnInt> timeout_ms, Arg<AnInt> max_frames) {
             const Call call("poll_columns");
             // Handed to Python as a shared_ptr, so FrameColumns needs a binding whose holder
             // works with shared_ptr.
             return reader.poll_columns(call.Int<int>(timeout_ms, "timeout_ms", Unit::kMilliseconds),
                                        call.Int<size_t>(max_frames, "max_frames"));
           },
           py::arg("timeout_ms"), py::arg("max_frames") = 0,
           "poll_batch as one FrameColumns: the same frames, order and drop count, with no "
           "object per frame.")
      .def("poll_raw",
           [](Reader& reader, Arg<AnInt> timeout_ms, Arg<AnInt> max_chunks) {
             const Call call("poll_raw");
             // An entry is one read of the device, not one frame: a frame may be split over two
             // entries, and one entry may hold several. So max_chunks limits reads and says
             // nothing about bytes or frames.
             return py::typing::List<py::typing::Tuple<int, py::bytes>>(reader.poll_raw(
                 call.Int<int>(timeout_ms, "timeout_ms", Unit::kMilliseconds), call.Int<size_t>(max_chunks, "max_chunks")));
           },
           py::arg("timeout_ms"), py::arg("max_chunks") = 0,
           "For a Reader made with raw=True: up to `max_chunks` (0: all) reads, oldest first,\n"
           "each as (rx_ns, data): the host's wall-clock time of the read (nanoseconds since\n"
           "the epoch, as time.time_ns()) and the bytes exactly as they came, bad frames and\n"
           "all. Waits like poll_batch. max_depth and max_bytes bound the reads kept, counted\n"
           "in dropped() beyond them.")
      .def("stats", &Reader::stats,
           "Counters of the link, of received and of sent frames, as a dict; cheap (no\n"
           "round trip to the I/O thread) and still valid after stop(). Every frame that\n"
           "send() accepted is counted once among frames_out, out_evicted, out_shed,\n"
           "out_filtered, out_discarded and out_queued.")
      .def("frames", [](py::object self, Arg<AnIntOrNone> timeout_ms) {
             // The optional keeps None apart from 0: None becomes an empty limit, which waits
             // without end, while 0 stays a real limit.
             const std::optional<int> limit = Call("frames").IntOrNone<int>(timeout_ms, "timeout_ms", Unit::kMilliseconds);
             // Passes on an owning reference to the Python object, not a bare Reader&, so that the
             // iterator can keep its Reader alive in code such as `for frame in
             // make_reader().frames()`, where nothing else refers to it.
             return FrameIterator(std::move(self), limit);
           },
           py::arg("timeout_ms") = py::none(),
           "Iterate over received frames as they arrive, one at a time, until the Reader\n"
           "is stopped (or a replayed file ends) and every frame received before is read,\n"
           "or, with `timeout_ms`, until no frame arrives for that long. Frames are taken\n"
           "one by one, so leaving the loop early leaves the rest in the Reader. Ctrl-C\n"
           "interrupts the wait. Raises RuntimeError if the Reader was never started.")
      .def("fileno", &Reader::fileno,
           "A descriptor for select() and event loops: readable while received frames wait,\n"
           "and from stop() until start() (or for good once a replayed file has ended; see\n"
           "exhausted()). Owned by the Reader: do not read it or close it.")
      .def("exhausted", &Reader::exhausted,
           "True when the Reader has been stopped and not started again (or a replayed file\n"
           "has ended) and no received frame is waiting: poll_batch no longer waits, and\n"
           "frames() ends.")
      .def("__enter__", [](py::object self) {
             // If start() throws, Python does not call __exit__. The lifecycle may by then count
             // the Reader as started, which leaves the cleanup to a later stop() or to
             // deallocation. A Reader that is already started is accepted, and the end of the with
             // block stops it all the same.
             self.cast<Reader&>().start();
             // The same Python object goes back, so `as` binds the Reader itself, including an
             // instance of a subclass.
             return self;
           },
           "Start the Reader and return it.")
      .def("__exit__", [](Reader& reader, const py::object&, const py::object&, const py::object&) {
             // Returning nothing gives Python None, so an exception from the with block is not
             // swallowed. This is the interruptible stop, and it may linger for up to
             // kStopLingerLimit (1 s + 2 s = 3 s) before the block is left. If a signal handler
             // raises during that wait, its exception propagates from here, with the block's own
             // exception, if any, as its context.
             reader.stop();
           },
           py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"),
           "Stop the Reader; exceptions propagate.")
      .def("__repr__", &Reader::repr);
}

}  // namespace creader
