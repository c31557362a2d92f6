#include "event_future.hpp"

#include <new>
#include <utility>

#include "types.hpp"

namespace tavrin_control {

namespace {

// ---- the future ----

// What an event future adds to asyncio.Future (its type data).
struct EventFutureData {
  // The taken event behind the result, while an await suspended on the
  // future may still be abandoned without reading it; else null.
  Taken* held;
  // The awaits suspended on the future (one, unless several tasks await it).
  Py_ssize_t awaiting;
};

PyObject* make_future_base(const void*) {
  PyRef asyncio = py_import("asyncio");
  if (!asyncio) return nullptr;
  return PyObject_GetAttrString(asyncio.get(), "Future");
}

ProcessObject future_base{&make_future_base, nullptr};

PyObject* event_future_await(PyObject* self);

PyType_Slot event_future_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(&event_future_await)},
    {Py_tp_iter, reinterpret_cast<void*>(&event_future_await)},
    {Py_tp_doc, const_cast<char*>("The future of Call.next_event(): an asyncio.Future that gives its event back\n"
                                  "to the call's queue when the task awaiting it is cancelled before it read it.")},
    {0, nullptr},
};

// A negative size: the type data comes after asyncio.Future's own layout.
PyType_Spec event_future_spec = {
    "tavrin_control.EventFuture",
    -static_cast<int>(sizeof(EventFutureData)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    event_future_slots,
};

PyObject* make_event_future_type(const void*) {
  PyObject* base = future_base.get();
  if (base == nullptr) return nullptr;
  return PyType_FromSpecWithBases(&event_future_spec, base);
}

ProcessObject event_future_type{&make_event_future_type, nullptr};

PyObject* make_loop_kwnames(const void*) { return Py_BuildValue("(s)", "loop"); }

ProcessObject loop_kwnames{&make_loop_kwnames, nullptr};

EventFutureData& data_of(PyObject* future) {
  auto* type = reinterpret_cast<PyTypeObject*>(event_future_type.get());
  return *static_cast<EventFutureData*>(PyObject_GetTypeData(future, type));
}

// ---- its await ----

// The iterator an await of the future runs: asyncio.Future's own, followed
// step by step, so that it knows when it is suspended and how it ends.
struct AwaitObject {
  PyObject_HEAD
  PyObject* future;  // the event future
  PyObject* inner;   // asyncio.Future's iterator over it
  bool suspended;    // counted in the future's `awaiting`
};

AwaitObject* as_await(PyObject* self) { return reinterpret_cast<AwaitObject*>(self); }

void suspend(AwaitObject* self) {
  if (self->suspended) return;
  self->suspended = true;
  ++data_of(self->future).awaiting;
}

// The await is no longer suspended: it has read the result (`read`), or it
// ended otherwise. A held event is kept once one await read it, and goes back
// once the last suspended await ended without reading it.
void leave(AwaitObject* self, bool read) noexcept {
  if (!self->suspended) return;
  self->suspended = false;
  EventFutureData& data = data_of(self->future);
  --data.awaiting;
  if (data.held == nullptr) return;
  if (read) {
    data.held->keep();
  } else if (data.awaiting > 0) {
    return;  // another await may still read it
  }
  delete std::exchange(data.held, nullptr);  // gives it back unless kept
}

PySendResult step(AwaitObject* self, PyObject* arg, PyObject** result) {
  PySendResult sent = PyIter_Send(self->inner, arg, result);
  if (sent == PYGEN_NEXT) {
    suspend(self);
  } else {
    leave(self, sent == PYGEN_RETURN);
  }
  return sent;
}

// The iterator protocol's form of a step: a result returned is raised as
// StopIteration carrying it.
PyObject* step_as_iterator(PyObject* self, PyObject* arg) {
  PyObject* result = nullptr;
  PySendResult sent = step(as_await(self), arg, &result);
  if (sent != PYGEN_RETURN) return sent == PYGEN_NEXT ? result : nullptr;
  PyRef value = PyRef::steal(result);
  if (value.get() == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  // Made as an instance, so that a tuple is not taken for the arguments.
  PyRef stop = PyRef::steal(PyObject_CallOneArg(PyExc_StopIteration, value.get()));
  if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
  return nullptr;
}

PyObject* await_next(PyObject* self) { return step_as_iterator(self, Py_None); }

PyObject* await_send(PyObject* self, PyObject* arg) { return step_as_iterator(self, arg); }

PySendResult await_am_send(PyObject* self, PyObject* arg, PyObject** result) {
  return step(as_await(self), arg, result);
}

// What the awaiting coroutine is sent instead of the result (asyncio's
// CancelledError, above all): the await ends without reading the result.
PyObject* await_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  AwaitObject* awaiter = as_await(self);
  leave(awaiter, false);
  PyRef method = PyRef::steal(PyObject_GetAttrString(awaiter->inner, "throw"));
  if (!method) return nullptr;
  PyObject* yielded = PyObject_Vectorcall(method.get(), args, static_cast<std::size_t>(nargs), nullptr);
  if (yielded != nullptr) suspend(awaiter);  // the exception was handled and the await waits again
  return yielded;
}

PyObject* await_close(PyObject* self, PyObject*) {
  AwaitObject* awaiter = as_await(self);
  leave(awaiter, false);
  PyObject* close = nullptr;
  if (PyObject_GetOptionalAttrString(awaiter->inner, "close", &close) < 0) return nullptr;
  if (close == nullptr) Py_RETURN_NONE;
  PyRef method = PyRef::steal(close);
  return PyObject_CallNoArgs(method.get());
}

int await_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_await(self)->future);
  Py_VISIT(as_await(self)->inner);
  return 0;
}

int await_clear(PyObject* self) {
  AwaitObject* awaiter = as_await(self);
  if (awaiter->future != nullptr) leave(awaiter, false);
  Py_CLEAR(awaiter->future);
  Py_CLEAR(awaiter->inner);
  return 0;
}

void await_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  await_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef await_methods[] = {
    {"send", &await_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&await_throw)), METH_FASTCALL, nullptr},
    {"close", &await_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot await_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&await_next)},
    {Py_am_send, reinterpret_cast<void*>(&await_am_send)},
    {Py_tp_methods, await_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(&await_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&await_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&await_dealloc)},
    {0, nullptr},
};

PyType_Spec await_spec = {
    "tavrin_control.EventFutureIter",
    sizeof(AwaitObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    await_slots,
};

ProcessType await_type{await_spec};

PyObject* event_future_await(PyObject* self) {
  auto* base = reinterpret_cast<PyTypeObject*>(future_base.get());
  PyTypeObject* type = await_type.type();
  if (base == nullptr || type == nullptr) return nullptr;
  PyRef inner = PyRef::steal(base->tp_as_async->am_await(self));
  if (!inner) return nullptr;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  AwaitObject* awaiter = as_await(object);
  awaiter->future = Py_NewRef(self);
  awaiter->inner = inner.release();
  awaiter->suspended = false;
  return object;
}

}  // namespace

PyRef make_event_future(PyObject* loop) {
  PyObject* type = event_future_type.get();
  PyObject* kwnames = loop_kwnames.get();
  if (type == nullptr || kwnames == nullptr) return {};
  PyObject* args[] = {nullptr, loop};
  return PyRef::steal(PyObject_Vectorcall(type, args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

bool hold_until_read(PyObject* future, Taken& taken) noexcept {
  PyObject* type = event_future_type.get();
  if (type == nullptr) {
    PyErr_Clear();
    return false;
  }
  if (Py_TYPE(future) != reinterpret_cast<PyTypeObject*>(type)) return false;
  EventFutureData& data = data_of(future);
  if (data.awaiting == 0 || data.held != nullptr) return false;
  data.held = new (std::nothrow) Taken(std::move(taken));
  return data.held != nullptr;
}

}  // namespace tavrin_control
