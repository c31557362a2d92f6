/*
 * Defines the Python callable that a method's future gets as its done-callback.
 * make_cancel_callback allocates one holding the task's shared cancellation state, and calling it
 * with the future hands both to on_future_done, which decides whether the task stops; the call
 * returns None or passes on that function's error.
 */
#include "bridge/cancel_callback.hpp"

#include <new>
#include <utility>

#include "capi/process_object.hpp"

namespace tavrin_control::detail {

namespace {

// The shared_ptr is built in place by make_cancel_callback and destroyed by hand in the dealloc,
// because tp_alloc runs no C++ constructor or destructor.
struct CancelCallbackObject {
  PyObject_HEAD
  std::shared_ptr<TaskCancel> cancel;
};

CancelCallbackObject* as_callback(PyObject* self) { return reinterpret_cast<CancelCallbackObject*>(self); }

// callback(future): the future has ended; a cancelled one stops the task.
PyObject* cancel_callback_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* future = nullptr;
  if ((kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) || !PyArg_UnpackTuple(args, "callback", 1, 1, &future)) {
    // PyArg_UnpackTuple sets its own TypeError, so only rejected keywords need this message; an
    // empty keyword dict is accepted.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "the callback takes the future alone");
    return nullptr;
  }
  if (!on_future_done(as_callback(self)->cancel, future)) return nullptr;
  Py_RETURN_NONE;
}

void cancel_callback_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_callback(self)->cancel.~shared_ptr();
  type->tp_free(self);
  // An instance of a heap type holds a reference to its type, dropped only after the memory is
  // freed.
  Py_DECREF(type);
}

constexpr const char cancel_callback_doc[] =
    "The done-callback of a native method's future: when the future ends cancelled, the method's\n"
    "native task is stopped at its next suspension.";

PyType_Slot cancel_callback_slots[] = {
    {Py_tp_doc, const_cast<char*>(cancel_callback_doc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&cancel_callback_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(&cancel_callback_call)},
    {0, nullptr},
};

// Holds no Python objects, so it needs no GC support.
PyType_Spec cancel_callback_spec = {
    "tavrin_control._CancelNativeTask",
    sizeof(CancelCallbackObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    cancel_callback_slots,
};

ProcessType cancel_callback_type{cancel_callback_spec};

}  // namespace

PyRef make_cancel_callback(std::shared_ptr<TaskCancel> cancel) {
  PyTypeObject* type = cancel_callback_type.type();
  if (type == nullptr) return {};
  PyRef self = PyRef::steal(type->tp_alloc(type, 0));
  if (!self) return {};
  new (&as_callback(self.get())->cancel) std::shared_ptr<TaskCancel>(std::move(cancel));
  return self;
}

}  // namespace tavrin_control::detail
