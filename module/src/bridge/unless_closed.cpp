#include "bridge/unless_closed.hpp"

#include <cstddef>
#include <new>
#include <utility>

#include "capi/process_object.hpp"

namespace tavrin_control {

namespace {

PyObject* make_cancelled_error(const void*) {
  PyRef asyncio = py_import("asyncio");
  if (!asyncio) return nullptr;
  return PyObject_GetAttrString(asyncio.get(), "CancelledError");
}

ProcessObject cancelled_error{&make_cancelled_error, nullptr};

}  // namespace

PyObject* asyncio_cancelled_error() { return cancelled_error.get(); }

namespace {

// fresh: no task has stepped it yet; running: it delegates to the wrapped
// awaitable's iterator; done: over, or never to run.
enum class Stage : unsigned char { fresh, running, done };

struct UnlessClosedObject {
  PyObject_HEAD
  PyObject* wrapped;
  PyObject* iterator;  // wrapped's iterator while running
  PyObject* task;      // a weak reference to the task that runs it, until it ends
  ClosedFlag closed;
  LoopStopping stopping;
  Stage stage;
};

UnlessClosedObject* as_wrapper(PyObject* self) { return reinterpret_cast<UnlessClosedObject*>(self); }

ProcessObject name_close{&make_interned, "close"};
ProcessObject name_await{&make_interned, "__await__"};
ProcessObject name_throw{&make_interned, "throw"};
ProcessObject name_cancelling{&make_interned, "cancelling"};
ProcessObject name_log_destroy_pending{&make_interned, "_log_destroy_pending"};

// The task logs "Task was destroyed but it is pending!" when it goes unrun
// unless told to be quiet. Leaves no error set.
void set_quiet(PyObject* task, bool quiet) noexcept {
  PyObject* name = name_log_destroy_pending.get();
  if (name == nullptr || PyObject_SetAttr(task, name, quiet ? Py_False : Py_True) != 0) PyErr_Clear();
}

// Closes the wrapped object (a coroutine that has not started is then done
// without running its body). False with the error set when that fails.
bool close_wrapped(UnlessClosedObject* wrapper) {
  PyObject* close = name_close.get();
  if (close == nullptr) return false;
  const int has_close = PyObject_HasAttrWithError(wrapper->wrapped, close);
  if (has_close < 0) return false;
  if (has_close == 0) return true;
  PyRef closed = PyRef::steal(PyObject_CallMethodNoArgs(wrapper->wrapped, close));
  return static_cast<bool>(closed);
}

// As close_wrapped, for a wrapper that will never run: quietly, keeping an
// error that was pending.
void close_unrun(UnlessClosedObject* wrapper) noexcept {
  PyObject* pending = PyErr_GetRaisedException();
  if (!close_wrapped(wrapper)) PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

// The task that runs it, if it is still alive (a new reference); leaves no
// error set.
PyRef task_of(UnlessClosedObject* wrapper) noexcept {
  if (wrapper->task == nullptr) return {};
  PyObject* task = nullptr;
  if (PyWeakref_GetRef(wrapper->task, &task) < 0) PyErr_Clear();
  return PyRef::steal(task);
}

void end(UnlessClosedObject* wrapper) noexcept {
  wrapper->stage = Stage::done;
  Py_CLEAR(wrapper->iterator);
  Py_CLEAR(wrapper->task);
}

// The wrapped awaitable ended by the error that is set: a CancelledError with
// a cancellation of its task still pending means the task was cancelled from
// outside (handlers have no task of their own to cancel), as the shutdown of
// its loop does. The error stays set.
void note_cancellation(UnlessClosedObject* wrapper) noexcept {
  if (wrapper->task == nullptr || !wrapper->stopping) return;
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* cancelled = cancelled_error.get();
  if (cancelled != nullptr && pending != nullptr && PyErr_GivenExceptionMatches(pending, cancelled) != 0) {
    PyObject* name = name_cancelling.get();
    PyRef task = task_of(wrapper);
    PyRef count = name && task ? PyRef::steal(PyObject_CallMethodNoArgs(task.get(), name)) : PyRef();
    const long requests = count ? PyLong_AsLong(count.get()) : 0;
    if (requests > 0) wrapper->stopping->store(true, std::memory_order_release);
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

// One step of the task: the first one decides whether the awaitable runs.
PySendResult unless_closed_send(PyObject* self, PyObject* arg, PyObject** result) {
  UnlessClosedObject* wrapper = as_wrapper(self);
  *result = nullptr;
  if (wrapper->stage == Stage::done) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return PYGEN_ERROR;
  }
  if (wrapper->stage == Stage::fresh) {
    if (arg != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return PYGEN_ERROR;
    }
    wrapper->stage = Stage::running;
    // Started: from now on the task is any task.
    if (PyRef task = task_of(wrapper)) set_quiet(task.get(), false);
    if ((wrapper->closed && wrapper->closed->load()) || is_stopping(wrapper->stopping)) {
      // Closed meanwhile, or its loop is shutting down: closed without
      // running, and the await completes at once with None.
      const bool closed = close_wrapped(wrapper);
      end(wrapper);
      if (!closed) return PYGEN_ERROR;
      *result = Py_NewRef(Py_None);
      return PYGEN_RETURN;
    }
    PyObject* iterator = nullptr;
    if (PyCoro_CheckExact(wrapper->wrapped)) {
      iterator = Py_NewRef(wrapper->wrapped);
    } else {
      PyObject* await = name_await.get();
      iterator = await ? PyObject_CallMethodNoArgs(wrapper->wrapped, await) : nullptr;
    }
    if (iterator == nullptr) {
      end(wrapper);
      return PYGEN_ERROR;
    }
    wrapper->iterator = iterator;
  }
  PySendResult sent = PyIter_Send(wrapper->iterator, arg, result);
  if (sent == PYGEN_ERROR) note_cancellation(wrapper);
  if (sent != PYGEN_NEXT) end(wrapper);
  return sent;
}

// StopIteration(value) set, as a generator's return raises it.
void set_stop_iteration(PyObject* value) {
  if (value == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (stop != nullptr) PyErr_SetRaisedException(stop);
}

PyObject* unless_closed_send_method(PyObject* self, PyObject* value) {
  PyObject* result = nullptr;
  switch (unless_closed_send(self, value, &result)) {
    case PYGEN_NEXT:
      return result;
    case PYGEN_RETURN:
      set_stop_iteration(result);
      Py_DECREF(result);
      return nullptr;
    default:
      return nullptr;
  }
}

PyObject* unless_closed_next(PyObject* self) {
  PyObject* result = nullptr;
  switch (unless_closed_send(self, Py_None, &result)) {
    case PYGEN_NEXT:
      return result;
    case PYGEN_RETURN:
      if (result != Py_None) set_stop_iteration(result);
      Py_DECREF(result);
      return nullptr;
    default:
      return nullptr;
  }
}

// Raises what throw() was given, as a generator that is not running does.
void raise_given(PyObject* const* args, Py_ssize_t nargs) {
  PyObject* first = args[0];
  if (PyExceptionInstance_Check(first)) {
    PyErr_SetRaisedException(Py_NewRef(first));
  } else if (PyExceptionClass_Check(first)) {
    PyErr_SetObject(first, nargs > 1 ? args[1] : nullptr);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
  }
}

// throw(exc): a running awaitable gets it where it waits; a wrapper that
// never started raises it. A task throws into a wrapper it never stepped only
// when it was cancelled from outside, which is what the shutdown of its loop
// does: the loop is marked so.
PyObject* unless_closed_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected 1 to 3 arguments, got %zd", nargs);
    return nullptr;
  }
  UnlessClosedObject* wrapper = as_wrapper(self);
  if (wrapper->stage == Stage::running) {
    PyObject* name = name_throw.get();
    if (name == nullptr) return nullptr;
    PyObject* method = nullptr;
    const int found = PyObject_GetOptionalAttr(wrapper->iterator, name, &method);
    if (found < 0) return nullptr;
    if (found == 1) {
      PyObject* yielded = PyObject_Vectorcall(method, args, static_cast<std::size_t>(nargs), nullptr);
      Py_DECREF(method);
      if (yielded != nullptr) return yielded;
      note_cancellation(wrapper);
      end(wrapper);
      return nullptr;
    }
    end(wrapper);  // an iterator without throw(): raised here, as yield from does
  } else if (wrapper->stage == Stage::fresh) {
    PyObject* cancelled = cancelled_error.get();
    if (cancelled == nullptr) return nullptr;
    if (wrapper->stopping && PyErr_GivenExceptionMatches(args[0], cancelled) != 0) {
      wrapper->stopping->store(true, std::memory_order_release);
    }
    close_unrun(wrapper);
    end(wrapper);
  }
  raise_given(args, nargs);
  return nullptr;
}

PyObject* unless_closed_close(PyObject* self, PyObject*) {
  UnlessClosedObject* wrapper = as_wrapper(self);
  bool closed = true;
  if (wrapper->stage == Stage::fresh) {
    closed = close_wrapped(wrapper);
  } else if (wrapper->stage == Stage::running) {
    PyObject* name = name_close.get();
    PyObject* method = nullptr;
    const int found = name ? PyObject_GetOptionalAttr(wrapper->iterator, name, &method) : -1;
    if (found == 1) {
      PyRef result = PyRef::steal(PyObject_CallNoArgs(method));
      Py_DECREF(method);
      closed = static_cast<bool>(result);
    } else {
      closed = found == 0;
    }
  }
  end(wrapper);
  if (!closed) return nullptr;
  Py_RETURN_NONE;
}

PyObject* unless_closed_self(PyObject* self) { return Py_NewRef(self); }

// __name__ and __qualname__: the wrapped awaitable's (a coroutine's are its
// function's), so that a task shows which handler it runs.
PyObject* wrapped_name(PyObject* self, void* attribute) {
  PyObject* wrapped = as_wrapper(self)->wrapped;
  PyObject* name = nullptr;
  if (wrapped != nullptr && PyObject_GetOptionalAttrString(wrapped, static_cast<const char*>(attribute), &name) < 0) {
    return nullptr;
  }
  return name != nullptr ? name : PyUnicode_FromString("UnlessClosed");
}

PyGetSetDef unless_closed_getset[] = {
    {"__name__", wrapped_name, nullptr, nullptr, const_cast<char*>("__name__")},
    {"__qualname__", wrapped_name, nullptr, nullptr, const_cast<char*>("__qualname__")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int unless_closed_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_wrapper(self)->wrapped);
  Py_VISIT(as_wrapper(self)->iterator);
  Py_VISIT(as_wrapper(self)->task);
  return 0;
}

int unless_closed_clear(PyObject* self) {
  Py_CLEAR(as_wrapper(self)->wrapped);
  Py_CLEAR(as_wrapper(self)->iterator);
  Py_CLEAR(as_wrapper(self)->task);
  return 0;
}

// A wrapper dropped before any task stepped it: the loop closed before the
// task started, or the task was never made. The wrapped coroutine will never
// run: it is closed quietly, rather than left to warn that it was never
// awaited.
void unless_closed_finalize(PyObject* self) {
  UnlessClosedObject* wrapper = as_wrapper(self);
  if (wrapper->stage != Stage::fresh || wrapper->wrapped == nullptr) return;
  wrapper->stage = Stage::done;
  close_unrun(wrapper);
}

void unless_closed_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // brought back to life
  PyObject_GC_UnTrack(self);
  unless_closed_clear(self);
  as_wrapper(self)->closed.~ClosedFlag();
  as_wrapper(self)->stopping.~LoopStopping();
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr const char unless_closed_doc[] =
    "The coroutine that runs the awaitable an on_call or on_app_event handler returned, as an\n"
    "asyncio task.\n\n"
    "The handler may be called on a worker thread and its awaitable is handed to the loop, so a\n"
    "close() on the loop's own thread can land in between. The task's first step (send(None), as\n"
    "__await__ would begin) runs on the loop, so the closed flag read there cannot race a close()\n"
    "on that thread: once closed, or once its loop is shutting down, the awaitable is closed\n"
    "without running and the task ends with None. Until that step the task is quiet if its loop\n"
    "closes first.";

PyMethodDef unless_closed_methods[] = {
    {"send", unless_closed_send_method, METH_O, "send(value)\n--\n\nOne step of the wrapped awaitable."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&unless_closed_throw)), METH_FASTCALL,
     "throw(exc)\n--\n\nRaises exc where the wrapped awaitable waits."},
    {"close", unless_closed_close, METH_NOARGS, "close()\n--\n\nCloses the wrapped awaitable."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot unless_closed_slots[] = {
    {Py_tp_doc, const_cast<char*>(unless_closed_doc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&unless_closed_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(&unless_closed_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(&unless_closed_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&unless_closed_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(&unless_closed_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(&unless_closed_next)},
    {Py_tp_methods, unless_closed_methods},
    {Py_tp_getset, unless_closed_getset},
    {Py_am_await, reinterpret_cast<void*>(&unless_closed_self)},
    {Py_am_send, reinterpret_cast<void*>(&unless_closed_send)},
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

PyRef make_unless_closed(PyObject* wrapped, ClosedFlag closed, LoopStopping stopping) {
  auto* type = reinterpret_cast<PyTypeObject*>(unless_closed_process_type.get());
  if (type == nullptr) return {};
  PyRef object = PyRef::steal(type->tp_alloc(type, 0));
  if (!object) return {};
  UnlessClosedObject* wrapper = as_wrapper(object.get());
  new (&wrapper->closed) ClosedFlag(std::move(closed));
  new (&wrapper->stopping) LoopStopping(std::move(stopping));
  wrapper->wrapped = Py_NewRef(wrapped);
  wrapper->iterator = nullptr;
  wrapper->task = nullptr;
  wrapper->stage = Stage::fresh;
  return object;
}

namespace {

UnlessClosedObject* wrapper_of(PyObject* object) noexcept {
  PyObject* type = unless_closed_process_type.get();
  if (type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  return Py_TYPE(object) == reinterpret_cast<PyTypeObject*>(type) ? as_wrapper(object) : nullptr;
}

}  // namespace

void unless_closed_task_made(PyObject* wrapper, PyObject* task) noexcept {
  UnlessClosedObject* made = wrapper_of(wrapper);
  if (made == nullptr || made->stage != Stage::fresh || made->task != nullptr) return;
  // Weakly: a task whose loop dropped it unrun goes at once, and with it
  // this wrapper, which then closes the coroutine it never started.
  made->task = PyWeakref_NewRef(task, nullptr);
  if (made->task == nullptr) {
    PyErr_Clear();
    return;
  }
  set_quiet(task, true);
}

bool unless_closed_started(PyObject* wrapper) noexcept {
  UnlessClosedObject* made = wrapper_of(wrapper);
  return made != nullptr && made->stage != Stage::fresh;
}

}  // namespace tavrin_control
