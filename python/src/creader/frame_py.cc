#include "frame_py.h"

#include <memory>
#include <typeinfo>

namespace py = pybind11;

namespace creader {
namespace {

using kelpo_schema::wire::Message;

// The Frame a Python Frame object owns, or null when it owns none: an object
// made with Frame.__new__ was never given one. `object` is an instance of the
// Frame type or of a subclass of it.
const Frame* FrameOf(PyObject* object) {
  auto* instance = reinterpret_cast<py::detail::instance*>(object);
  if (instance->simple_layout) {
    // One bound C++ type in the object's ancestry, and that is Frame.
    return instance->simple_holder_constructed ? static_cast<const Frame*>(instance->simple_value_holder[0])
                                               : nullptr;
  }
  for (const py::detail::type_info* type : py::detail::all_type_info(Py_TYPE(object))) {
    if (*type->cpptype != typeid(Frame)) continue;
    const py::detail::value_and_holder held = instance->get_value_and_holder(type, /*throw_if_missing=*/false);
    return held && held.holder_constructed() ? held.value_ptr<Frame>() : nullptr;
  }
  return nullptr;
}

void SetNoFrameError(PyObject* object) {
  PyErr_Format(PyExc_TypeError,
               "%s object holds no frame: Frame objects come only from deframe() and a Reader",
               Py_TYPE(object)->tp_name);
}

// The buffer slot of the Frame type: the payload's own bytes, read-only,
// unsigned bytes in one dimension, filled straight into the view, with the
// view holding a reference to the Frame object. Nothing is allocated, so
// there is nothing to release.
extern "C" int GetFrameBuffer(PyObject* object, Py_buffer* view, int flags) {
  if (view == nullptr) {
    PyErr_SetString(PyExc_BufferError, "Frame buffer requested without a view");
    return -1;
  }
  view->obj = nullptr;
  const Frame* frame = FrameOf(object);
  if (frame == nullptr) {
    SetNoFrameError(object);
    return -1;
  }
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "Writable buffer requested for readonly storage");
    return -1;
  }
  const std::string& bytes = frame->payload();
  return PyBuffer_FillInfo(view, object, const_cast<char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()),
                           /*readonly=*/1, flags);
}

// The property getters: plain one-argument C functions, called by the
// property without an argument tuple or the binding's overload dispatch.
// `type` is the Frame type; `object` whatever the property was read from
// (or the getter called with).
template <typename Value>
PyObject* FieldOf(PyObject* type, PyObject* object, Value (*convert)(const Frame&)) {
  if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type))) {
    PyErr_Format(PyExc_TypeError, "expected a Frame, got %s", Py_TYPE(object)->tp_name);
    return nullptr;
  }
  const Frame* frame = FrameOf(object);
  if (frame == nullptr) {
    SetNoFrameError(object);
    return nullptr;
  }
  return convert(*frame);
}

extern "C" PyObject* StreamIdOf(PyObject* type, PyObject* object) {
  return FieldOf(type, object, +[](const Frame& f) { return PyLong_FromUnsignedLong(f.stream_id()); });
}

extern "C" PyObject* SeqOf(PyObject* type, PyObject* object) {
  return FieldOf(type, object, +[](const Frame& f) { return PyLong_FromUnsignedLong(f.seq()); });
}

extern "C" PyObject* TsNsOf(PyObject* type, PyObject* object) {
  return FieldOf(type, object, +[](const Frame& f) { return PyLong_FromLongLong(f.ts_ns()); });
}

// A new memoryview of the Frame object itself at every access, so
// frame.payload and memoryview(frame) are the same view. Like memoryview()
// it takes any object: the getter is a plain function that may be called
// on its own.
extern "C" PyObject* PayloadOf(PyObject* /*type*/, PyObject* object) { return PyMemoryView_FromObject(object); }

// The docstrings lead with the signatures the binding would have given
// them, as its own properties' do: the integer properties take a Frame,
// payload any object. The property shows the getter's docstring.
PyMethodDef kGetters[] = {
    {"stream_id", StreamIdOf, METH_O,
     "(arg0: _creader.Frame) -> int\n\n"
     "The frame's stream, as the sender set it (0 to 2**32 - 1)."},
    {"seq", SeqOf, METH_O,
     "(arg0: _creader.Frame) -> int\n\n"
     "The frame's sequence number, as the sender set it (0 to 2**32 - 1)."},
    {"ts_ns", TsNsOf, METH_O,
     "(arg0: _creader.Frame) -> int\n\n"
     "The frame's timestamp, as the sender set it, in nanoseconds: the header's seconds and\n"
     "nanos as one count, which google.protobuf.Timestamp defines as time since the Unix\n"
     "epoch, UTC (a peer stamps frames as time.time_ns() does). The host's receive time is\n"
     "not kept here."},
    {"payload", PayloadOf, METH_O,
     "(arg0: object) -> memoryview\n\n"
     "The payload's bytes as a read-only memoryview of the frame itself, without a\n"
     "copy; the same as memoryview(frame). bytes(frame) copies them."},
};

// Replaces the binding's buffer slot with GetFrameBuffer. The binding's own
// slot builds a heap buffer description (shape and stride vectors, a format
// string) on every request and frees it on release; this one fills the view
// in place. The type was readied with the binding's slot, so its __buffer__
// wrapper is made again for the new one, and __release_buffer__, which has
// nothing left to do, goes.
void InstallBufferSlot(py::handle type_object) {
  auto* heap = reinterpret_cast<PyHeapTypeObject*>(type_object.ptr());
  auto* type = reinterpret_cast<PyTypeObject*>(type_object.ptr());
  if (type->tp_as_buffer != &heap->as_buffer) py::pybind11_fail("Frame type has no buffer slots");
  heap->as_buffer.bf_getbuffer = GetFrameBuffer;
  heap->as_buffer.bf_releasebuffer = nullptr;

  PyObject* dict = type->tp_dict;
  PyObject* old = PyDict_GetItemString(dict, "__buffer__");  // borrowed
  if (old == nullptr || !PyObject_TypeCheck(old, &PyWrapperDescr_Type)) {
    py::pybind11_fail("Frame type has no __buffer__ slot wrapper");
  }
  auto wrapper = py::reinterpret_steal<py::object>(PyDescr_NewWrapper(
      type, reinterpret_cast<PyWrapperDescrObject*>(old)->d_base, reinterpret_cast<void*>(GetFrameBuffer)));
  if (!wrapper || PyDict_SetItemString(dict, "__buffer__", wrapper.ptr()) != 0) throw py::error_already_set();
  if (PyDict_DelItemString(dict, "__release_buffer__") != 0) throw py::error_already_set();
  PyType_Modified(type);
}

// A read-only property whose getter is `def`, bound to the Frame type.
py::object ReadOnlyProperty(py::handle type, PyMethodDef& def) {
  auto getter = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&def, type.ptr(), nullptr));
  if (!getter) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(
      getter, py::none(), py::none(), py::none());
}

}  // namespace

// Each Frame is built once on the heap and handed to the binding's
// unique-pointer holder, so its Message is never copied either. The Frame
// type's record is looked up once per batch, not once per frame, and each
// object goes straight into its slot of the pre-sized list.
py::list ToFrameList(std::vector<Message>& messages) {
  py::list frames(messages.size());
  if (messages.empty()) return frames;
  const py::detail::type_info* type = py::detail::get_type_info(typeid(Frame), /*throw_if_missing=*/true);
  for (size_t i = 0; i < messages.size(); ++i) {
    auto frame = std::make_unique<Frame>(std::move(messages[i]));
    const py::handle object = py::detail::type_caster_generic::cast(
        py::detail::cast_sources(frame.get(), type), py::return_value_policy::take_ownership, py::handle(),
        nullptr, nullptr, &frame);
    if (!object) throw py::error_already_set();
    PyList_SET_ITEM(frames.ptr(), static_cast<Py_ssize_t>(i), object.ptr());
  }
  return frames;
}

void RegisterFrame(py::module_& m) {
  py::class_<Frame> frame(m, "Frame", R"doc(One received frame: read-only, made only by deframe(), a Deframer and a Reader.

stream_id, seq and ts_ns are the frame's header; payload is its bytes. The
frame is also a buffer of its payload: memoryview(frame), bytes(frame) and
numpy.frombuffer(frame, ...) read it without (or with one) copy.)doc",
                          py::buffer_protocol());
  InstallBufferSlot(frame);
  for (PyMethodDef& def : kGetters) frame.attr(def.ml_name) = ReadOnlyProperty(frame, def);
}

}  // namespace creader
