#include "bridge/event_future.hpp"

#include <cstddef>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "capi/process_object.hpp"

namespace tavrin_control {

namespace {

// ---- the future ----

struct KeptBatch;

// What an event future adds to asyncio.Future (its type data). All of it is
// set only while an await is suspended on the future, which holds the future
// meanwhile.
struct EventFutureData {
  // What the suspended awaits wait on; null while none is suspended.
  PyObject* signal;
  // The event kept back for a suspended await to read: its Python value and
  // what it was taken from; null when there is none.
  PyObject* pending_value;
  Taken* pending_taken;
  // The awaits suspended on the future (one, unless several tasks await it).
  Py_ssize_t awaiting;
  // The done-callback that stops the native task of a cancelled future, held
  // while the future is pending, so that a cancel stops the task at once
  // (see stop_native_task).
  PyObject* on_cancel;
  // The batch of the loop's next turn that settles the event kept back here
  // (see KeptBatch), and the future's place in it; null when in none.
  KeptBatch* batch;
  std::size_t slot;
};

PyObject* make_future_base(const void*) {
  PyRef asyncio = py_import("asyncio");
  if (!asyncio) return nullptr;
  return PyObject_GetAttrString(asyncio.get(), "Future");
}

ProcessObject future_base{&make_future_base, nullptr};

PyTypeObject* base_type() { return reinterpret_cast<PyTypeObject*>(future_base.get()); }

// asyncio.Future's own methods, called on the event future or the signal.
PyObject* make_base_method(const void* name) {
  PyObject* base = future_base.get();
  if (base == nullptr) return nullptr;
  return PyObject_GetAttrString(base, static_cast<const char*>(name));
}

ProcessObject base_done{&make_base_method, "done"};
ProcessObject base_cancelled{&make_base_method, "cancelled"};
ProcessObject base_cancel{&make_base_method, "cancel"};
ProcessObject base_result{&make_base_method, "result"};
ProcessObject base_set_result{&make_base_method, "set_result"};
ProcessObject base_set_exception{&make_base_method, "set_exception"};
ProcessObject base_get_loop{&make_base_method, "get_loop"};

PyObject* make_loop_kwnames(const void*) { return Py_BuildValue("(s)", "loop"); }

ProcessObject loop_kwnames{&make_loop_kwnames, nullptr};

// method(self, args..., kwnames' values...): a new reference, or nullptr with
// the error set.
PyObject* call_base(ProcessObject& method, PyObject* self, PyObject* const* args = nullptr, Py_ssize_t nargs = 0,
                    PyObject* kwnames = nullptr) {
  PyObject* function = method.get();
  if (function == nullptr) return nullptr;
  const Py_ssize_t given = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
  PyObject* stack[8];
  if (given >= static_cast<Py_ssize_t>(std::size(stack))) {
    PyErr_SetString(PyExc_TypeError, "too many arguments");
    return nullptr;
  }
  stack[0] = self;
  for (Py_ssize_t i = 0; i < given; ++i) stack[i + 1] = args[i];
  return PyObject_Vectorcall(function, stack, static_cast<std::size_t>(nargs) + 1, kwnames);
}

// 1 true, 0 false, -1 error set.
int base_predicate(ProcessObject& method, PyObject* self) {
  PyRef answer = PyRef::steal(call_base(method, self));
  if (!answer) return -1;
  return PyObject_IsTrue(answer.get());
}

// A new signal: a plain pending future on the event future's loop.
PyRef make_signal(PyObject* future) {
  PyRef loop = PyRef::steal(call_base(base_get_loop, future));
  PyObject* kwnames = loop_kwnames.get();
  if (!loop || kwnames == nullptr) return {};
  PyObject* args[] = {nullptr, loop.get()};
  return PyRef::steal(
      PyObject_Vectorcall(future_base.get(), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// Completes the signal unless it is done already (cancelled by an awaiting
// task), so that the awaits suspended on it resume. 0, or -1 with the error set.
int wake(PyObject* signal) {
  int done = base_predicate(base_done, signal);
  if (done != 0) return done;
  PyObject* none = Py_None;
  PyRef set = PyRef::steal(call_base(base_set_result, signal, &none, 1));
  return set ? 0 : -1;
}

PyObject* event_future_await(PyObject* self);
PyObject* event_future_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* event_future_set_result(PyObject* self, PyObject* result);
PyObject* event_future_set_exception(PyObject* self, PyObject* exception);
int event_future_traverse(PyObject* self, visitproc visit, void* arg);
int event_future_clear(PyObject* self);
void event_future_finalize(PyObject* self);

PyMethodDef event_future_methods[] = {
    {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&event_future_cancel)),
     METH_FASTCALL | METH_KEYWORDS, PyDoc_STR("cancel($self, /, msg=None)\n--\n\nCancel the future; an event kept back for its await goes back to the call's queue.")},
    {"set_result", &event_future_set_result, METH_O, PyDoc_STR("set_result($self, result, /)\n--\n\n")},
    {"set_exception", &event_future_set_exception, METH_O, PyDoc_STR("set_exception($self, exception, /)\n--\n\n")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot event_future_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(&event_future_await)},
    {Py_tp_iter, reinterpret_cast<void*>(&event_future_await)},
    {Py_tp_methods, event_future_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(&event_future_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&event_future_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(&event_future_finalize)},
    {Py_tp_doc, const_cast<char*>("The future of Call.next_event(): an asyncio.Future whose await reads the event.\n"
                                  "An event that arrives while a task awaits it becomes its result when that task\n"
                                  "reads it; if the task is cancelled first, the event goes back to the call's queue\n"
                                  "and the future is cancelled.")},
    {0, nullptr},
};

// A negative size: the type data comes after asyncio.Future's own layout.
PyType_Spec event_future_spec = {
    "tavrin_control.EventFuture",
    -static_cast<int>(sizeof(EventFutureData)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    event_future_slots,
};

PyObject* make_event_future_type(const void*) {
  PyObject* base = future_base.get();
  if (base == nullptr) return nullptr;
  return PyType_FromSpecWithBases(&event_future_spec, base);
}

ProcessObject event_future_type{&make_event_future_type, nullptr};

EventFutureData& data_of(PyObject* future) {
  auto* type = reinterpret_cast<PyTypeObject*>(event_future_type.get());
  return *static_cast<EventFutureData*>(PyObject_GetTypeData(future, type));
}

// The kept-back event goes back to the front of the call's queue.
void give_back_pending(EventFutureData& data) noexcept {
  PyObject* value = std::exchange(data.pending_value, nullptr);
  delete std::exchange(data.pending_taken, nullptr);
  Py_XDECREF(value);
}

// The kept-back event becomes the future's result, and the future's own
// from then on (its hold on the call's queue goes), also when asyncio made
// the future done and then failed to schedule its callbacks: it goes back
// only when the future did not take it. A new reference to the value, or
// nullptr with the error set.
PyObject* set_kept(PyObject* future);

// ---- the batch that settles kept events on the loop's next turn ----

// The futures of one loop that were given an event to keep during one turn
// of it: an event taken at once by next_event(), or one kept back for an
// await that has been woken to read it. On the loop's next turn the batch
// makes each event that no await has read its future's result, as a
// delivery on that turn would have, so that a future nobody awaits is done
// with its event and lets go of the hold on the call's queue. A loop closed
// before that turn (stopped between the keeping and the read, then closed)
// drops the batch unrun, and the events it keeps go back to their calls'
// queues: a reader on another loop then reads them, in order, and the
// futures of the closed loop keep none. The entries are borrowed: a future
// that goes first takes itself out.
struct KeptBatch {
  std::vector<PyObject*> futures;
  bool ran = false;
};

std::mutex batches_mutex;
// The batch that new entries of `loop` join; under batches_mutex. Its loop
// is alive while it is set: the loop holds the batch's run, and the batch
// takes itself out of here as it runs or goes.
struct {
  PyObject* loop = nullptr;
  KeptBatch* batch = nullptr;
} open_batch;

constexpr const char kept_batch_name[] = "tavrin_control.kept_batch";

// Under batches_mutex: the batch's entries, each a new reference, out of the
// batch.
std::vector<PyObject*> take_entries(KeptBatch& batch) {
  std::vector<PyObject*> entries = std::move(batch.futures);
  batch.futures.clear();
  for (PyObject* future : entries) {
    if (future == nullptr) continue;
    data_of(future).batch = nullptr;
    Py_INCREF(future);
  }
  if (open_batch.batch == &batch) open_batch = {};
  return entries;
}

PyObject* run_kept_batch(PyObject* capsule, PyObject*) {
  auto* batch = static_cast<KeptBatch*>(PyCapsule_GetPointer(capsule, kept_batch_name));
  if (batch == nullptr) return nullptr;
  std::vector<PyObject*> futures;
  {
    std::lock_guard lock(batches_mutex);
    batch->ran = true;
    futures = take_entries(*batch);
  }
  // Each future is settled, whatever another did; the first error is
  // raised at the end, for asyncio to report.
  PyObject* error = nullptr;
  for (PyObject* future : futures) {
    if (future == nullptr) continue;
    EventFutureData& data = data_of(future);
    if (data.pending_value != nullptr && data.awaiting == 0) {
      PyObject* set = set_kept(future);
      if (set != nullptr) {
        Py_DECREF(set);
      } else if (error == nullptr) {
        error = PyErr_GetRaisedException();
      } else {
        PyErr_Clear();
      }
    }
    Py_DECREF(future);
  }
  if (error != nullptr) {
    PyErr_SetRaisedException(error);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef run_kept_batch_def = {"_settle_kept_events", run_kept_batch, METH_NOARGS, nullptr};

// The batch's run goes: after it ran, or unrun with its loop.
void destroy_kept_batch(PyObject* capsule) {
  PyObject* error = PyErr_GetRaisedException();
  auto* batch = static_cast<KeptBatch*>(PyCapsule_GetPointer(capsule, kept_batch_name));
  if (batch != nullptr) {
    std::vector<PyObject*> futures;
    {
      std::lock_guard lock(batches_mutex);
      futures = take_entries(*batch);  // none once it ran
    }
    for (PyObject* future : futures) {
      if (future == nullptr) continue;
      give_back_pending(data_of(future));
      Py_DECREF(future);
    }
    delete batch;
  }
  PyErr_Clear();
  PyErr_SetRaisedException(error);
}

ProcessObject kept_call_soon{&make_interned, "call_soon"};

// Under batches_mutex: `future` joins `batch`. False when out of memory.
bool join(KeptBatch& batch, PyObject* future) noexcept {
  try {
    batch.futures.push_back(future);
  } catch (...) {
    return false;
  }
  EventFutureData& data = data_of(future);
  data.batch = &batch;
  data.slot = batch.futures.size() - 1;
  return true;
}

// `future`, which keeps an event now, joins the batch of `loop` (its own),
// which is opened, and its run scheduled on the loop, when there is none.
// 0, or -1 with the error set (the loop refused the run: nothing joined).
int keep_until_next_turn(PyObject* loop, PyObject* future) {
  if (data_of(future).batch != nullptr) return 0;
  {
    std::lock_guard lock(batches_mutex);
    if (open_batch.batch != nullptr && open_batch.loop == loop) {
      if (join(*open_batch.batch, future)) return 0;
      PyErr_NoMemory();
      return -1;
    }
  }
  PyObject* call_soon = kept_call_soon.get();
  if (call_soon == nullptr) return -1;
  auto* batch = new (std::nothrow) KeptBatch;
  if (batch == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  PyRef capsule = PyRef::steal(PyCapsule_New(batch, kept_batch_name, &destroy_kept_batch));
  if (!capsule) {
    delete batch;
    return -1;
  }
  PyRef run = PyRef::steal(PyCFunction_New(&run_kept_batch_def, capsule.get()));
  if (!run) return -1;
  PyObject* args[] = {loop, run.get()};
  PyRef handle = PyRef::steal(PyObject_VectorcallMethod(call_soon, args, 2, nullptr));
  if (!handle) return -1;
  std::lock_guard lock(batches_mutex);
  open_batch.loop = loop;
  open_batch.batch = batch;
  if (join(*batch, future)) return 0;
  PyErr_NoMemory();
  return -1;
}

// The future goes, is cleared or has its event read: it leaves its batch.
// The last to join leaves no entry behind, so that a reader that reads
// event after event without a turn of the loop keeps the batch short.
void leave_batch(PyObject* future) noexcept {
  EventFutureData& data = data_of(future);
  if (data.batch == nullptr) return;
  std::lock_guard lock(batches_mutex);
  if (data.batch == nullptr) return;
  std::vector<PyObject*>& futures = data.batch->futures;
  if (data.slot + 1 == futures.size()) {
    futures.pop_back();
  } else {
    futures[data.slot] = nullptr;
  }
  data.batch = nullptr;
}

// The future has just been cancelled: its native task is stopped now rather
// than when asyncio runs the future's done-callbacks, on the loop's next
// turn. Until the task has stopped it keeps its hold on the call's queue, so
// the next read of the call (a loop that reads again after each time limit)
// could take no event before then, and under a busy loop whose turns last
// longer than the time limit no read would ever get one. The callback stops
// a task once; its later run by asyncio does nothing more. An error set on
// entry is set again on return.
void stop_native_task(PyObject* future) noexcept {
  PyObject* callback = std::exchange(data_of(future).on_cancel, nullptr);
  if (callback == nullptr) return;
  PyObject* error = PyErr_GetRaisedException();
  PyRef stopped = PyRef::steal(PyObject_CallOneArg(callback, future));
  if (!stopped) PyErr_Clear();  // the done-callback tries again
  Py_DECREF(callback);
  PyErr_SetRaisedException(error);
}

// After the future may have become done otherwise than by an await's read
// (cancelled, or given an outcome of its own): nothing stays kept back, and
// the suspended awaits wake to see what it is now. 0, or -1 with the error set.
int settle(PyObject* future) {
  EventFutureData& data = data_of(future);
  Py_CLEAR(data.on_cancel);
  give_back_pending(data);
  if (data.signal == nullptr) return 0;
  PyRef signal = PyRef::borrow(data.signal);
  return wake(signal.get());
}

// Whether the future is done, with the error set on entry kept: one of
// asyncio.Future's methods that raised either refused before changing
// anything (a wrong argument, a future done already) or made the future done
// and then failed to schedule its callbacks (a closed loop).
bool done_after_error(PyObject* future) {
  PyObject* error = PyErr_GetRaisedException();
  int done = base_predicate(base_done, future);
  if (done < 0) PyErr_Clear();
  PyErr_SetRaisedException(error);
  return done > 0;
}

// Passes on the outcome of one of asyncio.Future's methods, having settled
// the future after it. A method that raised and left the future pending
// leaves the read as it was: the event kept back stays for the await, and
// the native task that reads one goes on, with its stop on cancel.
PyObject* settled_after(PyObject* future, PyObject* outcome) {
  if (outcome == nullptr) {
    if (!done_after_error(future)) return nullptr;
    PyObject* error = PyErr_GetRaisedException();
    if (settle(future) < 0) PyErr_Clear();
    PyErr_SetRaisedException(error);
    return nullptr;
  }
  if (settle(future) < 0) {
    Py_DECREF(outcome);
    return nullptr;
  }
  return outcome;
}

PyObject* event_future_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* cancelled = call_base(base_cancel, self, args, nargs, kwnames);
  // Cancelled, also when asyncio then failed to schedule the callbacks.
  if (cancelled == Py_True || (cancelled == nullptr && done_after_error(self))) stop_native_task(self);
  return settled_after(self, cancelled);
}

PyObject* event_future_set_result(PyObject* self, PyObject* result) {
  return settled_after(self, call_base(base_set_result, self, &result, 1));
}

PyObject* event_future_set_exception(PyObject* self, PyObject* exception) {
  return settled_after(self, call_base(base_set_exception, self, &exception, 1));
}

int event_future_traverse(PyObject* self, visitproc visit, void* arg) {
  EventFutureData& data = data_of(self);
  Py_VISIT(data.signal);
  Py_VISIT(data.pending_value);
  Py_VISIT(data.on_cancel);
  return base_type()->tp_traverse(self, visit, arg);
}

int event_future_clear(PyObject* self) {
  EventFutureData& data = data_of(self);
  leave_batch(self);
  Py_CLEAR(data.signal);
  Py_CLEAR(data.on_cancel);
  give_back_pending(data);
  return base_type()->tp_clear(self);
}

// A future that goes while still pending (its task could not be started)
// lets go of the callback too, and of an event it kept for an await that
// never came, which goes back; then it finalises as asyncio.Future does.
void event_future_finalize(PyObject* self) {
  EventFutureData& data = data_of(self);
  Py_CLEAR(data.on_cancel);
  leave_batch(self);
  give_back_pending(data);
  if (destructor finalize = base_type()->tp_finalize) finalize(self);
}

// ---- its await ----

// The iterator an await of the future runs. While the future is not done it
// is suspended on the future's signal, through asyncio.Future's own iterator
// over the signal, so that the task treats it as any future it waits on.
struct AwaitObject {
  PyObject_HEAD
  PyObject* future;  // the event future
  PyObject* signal;  // the signal it is suspended on; null while not suspended
  PyObject* inner;   // asyncio.Future's iterator over `signal`; null while not suspended
};

AwaitObject* as_await(PyObject* self) { return reinterpret_cast<AwaitObject*>(self); }

// No longer suspended, for whatever reason.
void unsuspend(AwaitObject* self) {
  EventFutureData& data = data_of(self->future);
  Py_CLEAR(self->inner);
  PyObject* signal = std::exchange(self->signal, nullptr);
  if (--data.awaiting == 0) Py_CLEAR(data.signal);
  Py_DECREF(signal);
}

// The await ends while suspended, without reading: asyncio cancelled its task
// (the signal is cancelled, as asyncio cancels what a task waits on), or it
// threw something else in, or the coroutine was closed or freed. The future
// is cancelled with its task, and also when this was the last await, whether
// or not an event had been kept back for it: that event goes back, and a
// future that no await will read takes no later event for nobody. The error
// set on entry, if any, is set again on return.
void abandon(AwaitObject* self) noexcept {
  if (self->signal == nullptr) return;
  PyObject* error = PyErr_GetRaisedException();
  PyRef signal = PyRef::borrow(self->signal);
  PyRef future = PyRef::borrow(self->future);
  unsuspend(self);
  int cancelled = base_predicate(base_cancelled, signal.get());
  if (cancelled < 0) PyErr_Clear();
  EventFutureData& data = data_of(future.get());
  if (cancelled > 0 || data.awaiting == 0) {
    PyRef done = PyRef::steal(call_base(base_cancel, future.get()));
    if (!done) PyErr_Clear();
    if (done.get() == Py_True) stop_native_task(future.get());
    // Whatever the cancel did: no await is left to read what was kept back.
    if (settle(future.get()) < 0) PyErr_Clear();
  }
  PyErr_SetRaisedException(error);
}

PyObject* set_kept(PyObject* future) {
  EventFutureData& data = data_of(future);
  PyRef value = PyRef::steal(std::exchange(data.pending_value, nullptr));
  Taken* taken = std::exchange(data.pending_taken, nullptr);  // none for the end
  PyObject* arg = value.get();
  PyRef set = PyRef::steal(call_base(base_set_result, future, &arg, 1));
  Py_CLEAR(data.on_cancel);
  if (taken != nullptr) {
    if (set || done_after_error(future)) taken->keep();
    delete taken;  // gives back what was not kept
  }
  if (!set) return nullptr;
  return value.release();
}

// The kept-back event becomes the future's result, read by this await.
PySendResult read_pending(AwaitObject* self, PyObject** result) {
  leave_batch(self->future);
  *result = set_kept(self->future);
  return *result != nullptr ? PYGEN_RETURN : PYGEN_ERROR;
}

// Suspends the await on the future's signal, made now unless one is pending.
PySendResult suspend(AwaitObject* self, PyObject** result) {
  EventFutureData& data = data_of(self->future);
  PyRef signal = PyRef::borrow(data.signal);
  if (signal) {
    int done = base_predicate(base_done, signal.get());
    if (done < 0) return PYGEN_ERROR;
    if (done) signal.reset();  // cancelled by a task whose await has not ended yet
  }
  if (!signal) {
    signal = make_signal(self->future);
    if (!signal) return PYGEN_ERROR;
  }
  PyRef inner = PyRef::steal(base_type()->tp_as_async->am_await(signal.get()));
  if (!inner) return PYGEN_ERROR;
  PySendResult sent = PyIter_Send(inner.get(), Py_None, result);
  if (sent != PYGEN_NEXT) {
    // A pending signal's iterator yields it; anything else is an error.
    if (sent == PYGEN_RETURN) {
      Py_CLEAR(*result);
      PyErr_SetString(PyExc_RuntimeError, "the event future's signal was not pending");
    }
    return PYGEN_ERROR;
  }
  if (data.signal != signal.get()) {
    PyObject* old = std::exchange(data.signal, Py_NewRef(signal.get()));
    Py_XDECREF(old);
  }
  ++data.awaiting;
  self->signal = signal.release();
  self->inner = inner.release();
  return PYGEN_NEXT;
}

// Not suspended: reads the kept-back event, returns the future's outcome once
// it is done, or suspends until one of them is there.
PySendResult look(AwaitObject* self, PyObject** result) {
  if (data_of(self->future).pending_value != nullptr) return read_pending(self, result);
  int done = base_predicate(base_done, self->future);
  if (done < 0) return PYGEN_ERROR;
  if (!done) return suspend(self, result);
  *result = call_base(base_result, self->future);
  return *result != nullptr ? PYGEN_RETURN : PYGEN_ERROR;
}

PySendResult step(AwaitObject* self, PyObject* arg, PyObject** result) {
  if (self->inner != nullptr) {
    PySendResult sent = PyIter_Send(self->inner, arg, result);
    if (sent == PYGEN_NEXT) return sent;  // driven before the signal completed
    if (sent == PYGEN_ERROR) {
      abandon(self);  // the signal was cancelled, and the await ends with that
      return sent;
    }
    Py_CLEAR(*result);  // the signal's own result, None
    unsuspend(self);
  }
  return look(self, result);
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

// What the awaiting coroutine is sent instead of a result (asyncio's
// CancelledError, above all): the await ends without reading, and the
// exception is raised from it as asyncio.Future's iterator raises it.
PyObject* await_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  AwaitObject* awaiter = as_await(self);
  PyRef inner = PyRef::borrow(awaiter->inner);
  abandon(awaiter);
  if (!inner) inner = PyRef::steal(base_type()->tp_as_async->am_await(awaiter->future));
  if (!inner) return nullptr;
  PyRef method = PyRef::steal(PyObject_GetAttrString(inner.get(), "throw"));
  if (!method) return nullptr;
  return PyObject_Vectorcall(method.get(), args, static_cast<std::size_t>(nargs), nullptr);
}

PyObject* await_close(PyObject* self, PyObject*) {
  AwaitObject* awaiter = as_await(self);
  PyRef inner = PyRef::borrow(awaiter->inner);
  abandon(awaiter);
  if (!inner) Py_RETURN_NONE;
  PyObject* close = nullptr;
  if (PyObject_GetOptionalAttrString(inner.get(), "close", &close) < 0) return nullptr;
  if (close == nullptr) Py_RETURN_NONE;
  PyRef method = PyRef::steal(close);
  return PyObject_CallNoArgs(method.get());
}

int await_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_await(self)->future);
  Py_VISIT(as_await(self)->signal);
  Py_VISIT(as_await(self)->inner);
  return 0;
}

int await_clear(PyObject* self) {
  AwaitObject* awaiter = as_await(self);
  if (awaiter->future != nullptr) abandon(awaiter);
  Py_CLEAR(awaiter->inner);
  Py_CLEAR(awaiter->signal);
  Py_CLEAR(awaiter->future);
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
  PyTypeObject* type = await_type.type();
  if (type == nullptr) return nullptr;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  AwaitObject* awaiter = as_await(object);
  awaiter->future = Py_NewRef(self);
  awaiter->signal = nullptr;
  awaiter->inner = nullptr;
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

void stop_on_cancel(PyObject* future, PyObject* callback) noexcept {
  PyObject* type = event_future_type.get();
  if (type == nullptr) {
    PyErr_Clear();  // then no future is one
    return;
  }
  if (Py_TYPE(future) != reinterpret_cast<PyTypeObject*>(type)) return;
  EventFutureData& data = data_of(future);
  PyObject* old = std::exchange(data.on_cancel, Py_NewRef(callback));
  Py_XDECREF(old);
}

int defer_until_read(PyObject* future, PyObject* value, Taken& taken) noexcept {
  PyObject* type = event_future_type.get();
  if (type == nullptr) {
    PyErr_Clear();  // then no future is one
    return 0;
  }
  if (Py_TYPE(future) != reinterpret_cast<PyTypeObject*>(type) || taken.item() == nullptr) return 0;
  EventFutureData& data = data_of(future);
  if (data.awaiting == 0 || data.signal == nullptr || data.pending_value != nullptr) return 0;
  data.pending_taken = new (std::nothrow) Taken(std::move(taken));
  if (data.pending_taken == nullptr) return 0;
  data.pending_value = Py_NewRef(value);
  PyRef signal = PyRef::borrow(data.signal);
  if (wake(signal.get()) < 0) {
    give_back_pending(data);
    return -1;
  }
  // Settled by the await as it resumes; the batch only gives the event back
  // if the loop closes before that (out of memory: it stays with the await).
  PyRef loop = PyRef::steal(call_base(base_get_loop, future));
  if (!loop || keep_until_next_turn(loop.get(), future) < 0) PyErr_Clear();
  return 1;
}

PyRef event_future_keeping(PyObject* loop, PyObject* value, Taken& taken) {
  PyRef future = make_event_future(loop);
  if (!future) return {};
  Taken* kept = nullptr;
  if (taken.item() != nullptr) {
    kept = new (std::nothrow) Taken(std::move(taken));
    if (kept == nullptr) {
      PyErr_NoMemory();
      return {};
    }
  }
  EventFutureData& data = data_of(future.get());
  data.pending_value = Py_NewRef(value);
  data.pending_taken = kept;
  if (keep_until_next_turn(loop, future.get()) < 0) {
    // Nothing would settle it: the caller reads the other way.
    Py_CLEAR(data.pending_value);
    data.pending_taken = nullptr;
    if (kept != nullptr) {
      taken = std::move(*kept);
      delete kept;
    }
    return {};
  }
  return future;
}

}  // namespace tavrin_control
