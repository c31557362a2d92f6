#include "bridge/loop_awaitable.hpp"

#include <new>
#include <utility>

#include "bridge/task_context.hpp"
#include "bridge/unless_closed.hpp"
#include "capi/process_object.hpp"

namespace tavrin_control {

namespace cc = tavrin_control_client;

namespace {

using Sender = cc::OneshotSender<LoopTaskOutcome>;

constexpr const char sender_capsule_name[] = "tavrin_control.loop_task";

ProcessObject name_call_soon_threadsafe{&make_interned, "call_soon_threadsafe"};
ProcessObject name_add_done_callback{&make_interned, "add_done_callback"};
ProcessObject name_cancelled{&make_interned, "cancelled"};
ProcessObject name_exception{&make_interned, "exception"};
ProcessObject name_result{&make_interned, "result"};
ProcessObject name_context{&make_interned, "context"};

PyObject* make_ensure_future(const void*) {
  PyRef asyncio = py_import("asyncio");
  if (!asyncio) return nullptr;
  return PyObject_GetAttrString(asyncio.get(), "ensure_future");
}

ProcessObject ensure_future{&make_ensure_future, nullptr};

ProcessObject name_call_soon{&make_interned, "call_soon"};

void destroy_sender(PyObject* capsule) {
  delete static_cast<Sender*>(PyCapsule_GetPointer(capsule, sender_capsule_name));
}

// Hands the outcome to the native side (once; later calls find no sender).
void send(PyObject* capsule, LoopTaskOutcome outcome) {
  auto* sender = static_cast<Sender*>(PyCapsule_GetPointer(capsule, sender_capsule_name));
  if (sender == nullptr) {
    PyErr_Clear();
    return;
  }
  (void)std::move(*sender).send(std::move(outcome));
}

// The current Python error as the outcome.
LoopTaskOutcome raised() { return std::unexpected(PendingError::fetch()); }

// The task's done-callback: its self is the capsule with the sender.
PyObject* task_done(PyObject* capsule, PyObject* task) {
  PyObject* cancelled_name = name_cancelled.get();
  if (cancelled_name == nullptr) return nullptr;
  PyRef cancelled = PyRef::steal(PyObject_CallMethodNoArgs(task, cancelled_name));
  if (!cancelled) {
    send(capsule, raised());
    Py_RETURN_NONE;
  }
  if (cancelled.get() == Py_True) {
    // result() raises the CancelledError that says so.
    PyObject* result_name = name_result.get();
    PyRef result = result_name ? PyRef::steal(PyObject_CallMethodNoArgs(task, result_name)) : PyRef();
    send(capsule, raised());
    Py_RETURN_NONE;
  }
  PyObject* exception_name = name_exception.get();
  if (exception_name == nullptr) return nullptr;
  PyRef exception = PyRef::steal(PyObject_CallMethodNoArgs(task, exception_name));
  if (!exception) {
    send(capsule, raised());
  } else if (exception.get() != Py_None) {
    send(capsule, std::unexpected(PendingError::instance(CrossThreadRef::from(std::move(exception)))));
  } else {
    PyObject* result_name = name_result.get();
    if (result_name == nullptr) return nullptr;
    PyRef result = PyRef::steal(PyObject_CallMethodNoArgs(task, result_name));
    send(capsule, result ? LoopTaskOutcome(CrossThreadRef::from(std::move(result))) : raised());
  }
  Py_RETURN_NONE;
}

PyMethodDef task_done_def = {"_native_task_done", task_done, METH_O, nullptr};

// The task that runs `awaitable`, made on the loop's thread in the current
// contextvars context (a copy of it is the task's), linked to the native side.
// A handler's awaitable is an UnlessClosed, a coroutine: the task runs it
// with no coroutine of asyncio's around it. Empty with the error set.
PyRef make_linked_task(PyObject* capsule, PyObject* awaitable) {
  PyObject* ensure = ensure_future.get();
  PyRef task = ensure ? PyRef::steal(PyObject_CallOneArg(ensure, awaitable)) : PyRef();
  if (!task) return {};
  unless_closed_task_made(awaitable, task.get());
  PyRef done = PyRef::steal(PyCFunction_New(&task_done_def, capsule));
  PyObject* add_name = name_add_done_callback.get();
  PyRef added = done && add_name ? PyRef::steal(PyObject_CallMethodOneArg(task.get(), add_name, done.get())) : PyRef();
  if (!added) return {};
  return task;
}

PyObject* start_task(PyObject* capsule, PyObject* awaitable);

PyMethodDef start_task_def = {"_start_native_awaited", start_task, METH_O, nullptr};

// loop.call_soon(start, awaitable) on the running loop, in the current
// context. Keeps the error that is set; false when it could not be done.
bool start_again(PyObject* capsule, PyObject* awaitable) {
  PyObject* pending = PyErr_GetRaisedException();
  PyRef loop = running_loop();
  PyRef start = loop ? PyRef::steal(PyCFunction_New(&start_task_def, capsule)) : PyRef();
  PyObject* call_soon = name_call_soon.get();
  PyRef handle;
  if (start && call_soon != nullptr) {
    PyObject* args[] = {loop.get(), start.get(), awaitable};
    handle = PyRef::steal(PyObject_VectorcallMethod(call_soon, args, 3, nullptr));
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
  return static_cast<bool>(handle);
}

// start(awaitable), on the loop's thread in the captured context: makes the
// task. A KeyboardInterrupt or SystemExit (a signal handler's, raised while
// asyncio's code ran) leaves this callback as it leaves any of the loop's,
// and the start is made again on a later turn, unless a task made before it
// was raised runs the awaitable already. Whatever else fails is the outcome.
PyObject* start_task(PyObject* capsule, PyObject* awaitable) {
  if (unless_closed_started(awaitable)) Py_RETURN_NONE;  // a start again, after such a task was made
  if (make_linked_task(capsule, awaitable)) Py_RETURN_NONE;
  const bool leaves_loop =
      PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0 || PyErr_ExceptionMatches(PyExc_SystemExit) != 0;
  if (!leaves_loop) {
    send(capsule, raised());
    Py_RETURN_NONE;
  }
  if (!unless_closed_started(awaitable)) (void)start_again(capsule, awaitable);
  return nullptr;
}

}  // namespace

std::optional<LoopTaskFuture> schedule_on_loop(const TaskContext& context, PyObject* awaitable, bool on_loop_thread) {
  Sender* sender = nullptr;
  std::optional<LoopTaskFuture> future;
  try {
    auto [tx, rx] = cc::make_oneshot<LoopTaskOutcome>();
    sender = new Sender(std::move(tx));
    future.emplace(std::move(rx));
  } catch (const std::bad_alloc&) {
    delete sender;
    PyErr_NoMemory();
    return std::nullopt;
  }
  PyRef capsule = PyRef::steal(PyCapsule_New(sender, sender_capsule_name, &destroy_sender));
  if (!capsule) {
    delete sender;
    return std::nullopt;
  }
  if (on_loop_thread) {
    // Already in one of the loop's callbacks: the task is made here, inside
    // the captured context, and its first step is queued behind those of the
    // tasks made before it.
    if (PyContext_Enter(context.context()) != 0) return std::nullopt;
    PyRef task = make_linked_task(capsule.get(), awaitable);
    PyObject* failed = task ? nullptr : PyErr_GetRaisedException();
    if (PyContext_Exit(context.context()) != 0) {
      Py_XDECREF(failed);
      return std::nullopt;
    }
    if (failed != nullptr) {
      PyErr_SetRaisedException(failed);
      return std::nullopt;
    }
    return future;
  }
  PyRef start = PyRef::steal(PyCFunction_New(&start_task_def, capsule.get()));
  PyObject* schedule = name_call_soon_threadsafe.get();
  PyObject* context_name = name_context.get();
  if (!start || schedule == nullptr || context_name == nullptr) return std::nullopt;
  // loop.call_soon_threadsafe(start, awaitable, context=captured)
  PyRef kwnames = PyRef::steal(PyTuple_Pack(1, context_name));
  if (!kwnames) return std::nullopt;
  PyObject* args[] = {context.loop(), start.get(), awaitable, context.context()};
  PyRef handle = PyRef::steal(PyObject_VectorcallMethod(schedule, args, 3, kwnames.get()));
  if (!handle) return std::nullopt;
  return future;
}

}  // namespace tavrin_control
