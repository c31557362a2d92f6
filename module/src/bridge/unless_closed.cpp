#include "bridge/unless_closed.hpp"

#include <new>
#include <utility>

#include "types/types.hpp"

namespace tavrin_control {

namespace {

struct UnlessClosedObject {
  PyObject_HEAD
  PyObject* wrapped;
  ClosedFlag closed;
  bool awaited;  // __await__ has run
};

UnlessClosedObject* as_wrapper(PyObject* self) { return reinterpret_cast<UnlessClosedObject*>(self); }

ProcessObject name_close{&make_interned, "close"};
ProcessObject name_await{&make_interned, "__await__"};

// Runs on the loop as the first step of the task.
PyObject* unless_closed_await(PyObject* self) {
  UnlessClosedObject* wrapper = as_wrapper(self);
  wrapper->awaited = true;
  if (wrapper->closed && wrapper->closed->load()) {
    // Closed meanwhile: a coroutine that has not started is closed without
    // running its body, and the await completes at once with None.
    PyObject* close = name_close.get();
    if (close == nullptr) return nullptr;
    const int has_close = PyObject_HasAttrWithError(wrapper->wrapped, close);
    if (has_close < 0) return nullptr;
    if (has_close == 1) {
      PyRef closed = PyRef::steal(PyObject_CallMethodNoArgs(wrapper->wrapped, close));
      if (!closed) return nullptr;
    }
    PyRef empty = PyRef::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    return PyObject_GetIter(empty.get());
  }
  PyObject* await = name_await.get();
  if (await == nullptr) return nullptr;
  return PyObject_CallMethodNoArgs(wrapper->wrapped, await);
}

int unless_closed_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_wrapper(self)->wrapped);
  return 0;
}

int unless_closed_clear(PyObject* self) {
  Py_CLEAR(as_wrapper(self)->wrapped);
  return 0;
}

// A wrapper dropped without ever being awaited: the loop closed before the
// task started (its start was still queued), or the task was cancelled
// first. The wrapped coroutine will never run: it is closed quietly, rather
// than left to warn that it was never awaited.
void unless_closed_finalize(PyObject* self) {
  UnlessClosedObject* wrapper = as_wrapper(self);
  if (wrapper->awaited || wrapper->wrapped == nullptr) return;
  wrapper->awaited = true;
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* close = name_close.get();
  const int has_close = close ? PyObject_HasAttrWithError(wrapper->wrapped, close) : -1;
  if (has_close == 1) {
    PyRef closed = PyRef::steal(PyObject_CallMethodNoArgs(wrapper->wrapped, close));
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

void unless_closed_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // brought back to life
  PyObject_GC_UnTrack(self);
  unless_closed_clear(self);
  as_wrapper(self)->closed.~ClosedFlag();
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr const char unless_closed_doc[] =
    "The awaitable that an on_call or on_app_event handler returned, as handed to the event loop.\n\n"
    "The handler is called on a worker thread and its awaitable is handed to the loop, so a close()\n"
    "on the loop's own thread can land in between. __await__ runs on the loop as the first thing the\n"
    "task does, so the closed flag read there cannot race a close() on that thread: once closed, the\n"
    "awaitable is closed without running and the await completes with None.";

PyType_Slot unless_closed_slots[] = {
    {Py_tp_doc, const_cast<char*>(unless_closed_doc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&unless_closed_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(&unless_closed_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(&unless_closed_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&unless_closed_clear)},
    {Py_am_await, reinterpret_cast<void*>(&unless_closed_await)},
    {0, nullptr},
};

PyType_Spec unless_closed_spec = {
    "tavrin_control.UnlessClosed",
    sizeof(UnlessClosedObject),
    0,
    // Not immutable: the name is set once, below, before anyone sees the type.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    unless_closed_slots,
};

// The type's name carries no module prefix. It is made under a dotted name
// (which gives it a __module__; a spec without a dot draws a deprecation
// warning) and then renamed.
PyObject* make_unless_closed_type(const void*) {
  PyRef type = PyRef::steal(PyType_FromSpec(&unless_closed_spec));
  if (!type) return nullptr;
  PyRef name = py_str("UnlessClosed");
  if (!name || PyObject_SetAttrString(type.get(), "__name__", name.get()) != 0) return nullptr;
  return type.release();
}

ProcessObject unless_closed_process_type{&make_unless_closed_type, nullptr};

}  // namespace

PyObject* unless_closed_type() { return unless_closed_process_type.get(); }

PyRef make_unless_closed(PyObject* wrapped, ClosedFlag closed) {
  auto* type = reinterpret_cast<PyTypeObject*>(unless_closed_process_type.get());
  if (type == nullptr) return {};
  PyRef object = PyRef::steal(type->tp_alloc(type, 0));
  if (!object) return {};
  UnlessClosedObject* wrapper = as_wrapper(object.get());
  new (&wrapper->closed) ClosedFlag(std::move(closed));
  wrapper->wrapped = Py_NewRef(wrapped);
  wrapper->awaited = false;
  return object;
}

}  // namespace tavrin_control
