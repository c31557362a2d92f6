#include "bridge/async_method.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/sync/spin_lock.hpp>
#include <tavrin_control_client/sync/worker_batch.hpp>

#include "bridge/cancel_callback.hpp"
#include "bridge/event_future.hpp"
#include "bridge/guard.hpp"
#include "bridge/json_bridge.hpp"
#include "capi/process_object.hpp"

namespace tavrin_control {

namespace cc = tavrin_control_client;
namespace asio = boost::asio;

namespace detail {

// The cancellation of a task's body, shared by the future's done-callback,
// the task and its completion handler, so whichever lets go last frees it.
// The callback (a cancelled future, on the loop's thread) asks; the body's
// signal is emitted on the task's executor.
struct TaskCancel {
  asio::cancellation_signal signal;   // the task's executor only
  std::atomic<bool> done{false};      // set on the task's executor once the ending is taken
  std::atomic<bool> asked{false};     // the future ended cancelled, maybe before the task started
  std::atomic<bool> launched{false};  // runs_on is set and the task's start is on its way
  asio::any_io_executor runs_on;      // written once, before `launched`

  [[nodiscard]] bool requested() const noexcept { return asked.load(); }
};

}  // namespace detail

namespace {

using detail::TaskCancel;

// ---- interned names and process-wide functions ----

ProcessObject name_done{&make_interned, "done"};
ProcessObject name_cancelled{&make_interned, "cancelled"};
ProcessObject name_create_future{&make_interned, "create_future"};
ProcessObject name_add_done_callback{&make_interned, "add_done_callback"};
ProcessObject name_remove_done_callback{&make_interned, "remove_done_callback"};
ProcessObject name_call_soon_threadsafe{&make_interned, "call_soon_threadsafe"};
ProcessObject name_set_result{&make_interned, "set_result"};
ProcessObject name_set_exception{&make_interned, "set_exception"};
ProcessObject name_loop_is_closed{&make_interned, "is_closed"};

// 1 true, 0 false, -1 error set.
int call_predicate(PyObject* object, ProcessObject& name) {
  PyObject* method = name.get();
  if (method == nullptr) return -1;
  PyRef result = PyRef::steal(PyObject_CallMethodNoArgs(object, method));
  if (!result) return -1;
  return PyObject_IsTrue(result.get());
}

// After a setter of `future` raised (the error set, and kept): whether the
// future is done all the same, as asyncio.Future leaves it when it has taken
// the outcome and then failed to schedule its callbacks (its loop's
// call_soon refused). A taken result is then the future's: giving it back
// too would have it read twice.
bool done_despite_error(PyObject* future) {
  PyObject* error = PyErr_GetRaisedException();
  const int done = call_predicate(future, name_done);
  if (done < 0) PyErr_Clear();
  PyErr_SetRaisedException(error);
  return done > 0;
}

// A Taken result on its way to the loop: the capsule owns it, so that it is
// given back when the completer finds the future done, and also when the
// completer never runs.
constexpr const char taken_capsule_name[] = "tavrin_control.taken";

void destroy_taken_capsule(PyObject* capsule) {
  delete static_cast<Taken*>(PyCapsule_GetPointer(capsule, taken_capsule_name));
}

// completer(future, setter, value[, taken]): runs on the future's loop; sets
// the result or the exception unless the future has finished (been
// cancelled) meanwhile. A taken result that did not reach the future goes
// back; one that did is kept. An event future that an await is suspended on
// keeps a taken result back until the await reads it (defer_until_read).
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3 && nargs != 4) {
    PyErr_SetString(PyExc_TypeError, "the completer takes the future, its setter, the value and what was taken");
    return nullptr;
  }
  Taken* taken = nullptr;
  if (nargs == 4) {
    taken = static_cast<Taken*>(PyCapsule_GetPointer(args[3], taken_capsule_name));
    if (taken == nullptr) return nullptr;
  }
  int done = call_predicate(args[0], name_done);
  if (done < 0) return nullptr;
  if (done) {
    if (taken != nullptr) taken->give_back();
    Py_RETURN_NONE;
  }
  if (taken != nullptr) {
    int deferred = defer_until_read(args[0], args[2], *taken);
    if (deferred < 0) return nullptr;
    if (deferred > 0) Py_RETURN_NONE;
  }
  PyObject* set = PyObject_CallOneArg(args[1], args[2]);
  if (taken != nullptr) {
    if (set == nullptr && !done_despite_error(args[0])) {
      taken->give_back();
    } else {
      taken->keep();
    }
  }
  return set;
}

PyMethodDef complete_future_def = {"_complete_future", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(complete_future)), METH_FASTCALL,
                                   nullptr};

PyObject* make_completer(const void*) { return PyCFunction_New(&complete_future_def, nullptr); }

ProcessObject completer{&make_completer, nullptr};

// ---- the task ----

class LoopInbox;

struct TaskState {
  TaskContextPtr context;
  CrossThreadRef future;
  CrossThreadRef done_callback;  // the future's; taken off when the loop's thread completes it
  // Where the ending goes (none: the delivery queue). The share travels
  // with the ending and is let go of where the ending is delivered.
  std::shared_ptr<LoopInbox> inbox;
  // What made the body, kept once it has: made on the loop's thread, it
  // goes back there with the ending and is freed there too.
  detail::MakeAnyBody maker;
};

// What the task ended with: an outcome, nothing (its future was cancelled), or a fault.
struct Ending {
  std::optional<detail::AnyOutcome> outcome;
  std::optional<std::string> fault;  // set when the task ended abnormally
};

// Prints the current Python error the way an unhandled exception is shown.
void print_error() {
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    // PyErr_PrintEx would end the process for SystemExit.
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  PyErr_PrintEx(0);
}

// The Python value of a result, by its kind. Empty with the error set.
PyRef result_to_py(detail::AnyResult& result) {
  struct Visitor {
    PyRef operator()(NoResult) const { return PyRef::steal(PyTuple_New(0)); }
    PyRef operator()(OptionalText& text) const { return text ? py_str(*text) : PyRef::borrow(Py_None); }
    PyRef operator()(bool flag) const { return PyRef::borrow(flag ? Py_True : Py_False); }
    PyRef operator()(CrossThreadRef& object) const {
      if (!object) return PyRef::borrow(Py_None);  // a body's None, made without attaching
      return object.take();
    }
    PyRef operator()(Taken& taken) const {
      if (taken.item() == nullptr) return PyRef::borrow(Py_None);
      return taken.item()->to_py();
    }
    PyRef operator()(const detail::ValueText& value) const {
      if (value.error) {
        PyErr_SetString(PyExc_ValueError, value.error->c_str());
        return {};
      }
      return json_text_to_py(value.text);
    }
  };
  return std::visit(Visitor{}, result);
}

PyRef failure_to_py(Failure& failure) {
  if (auto* error = std::get_if<cc::ClientError>(&failure)) return control_error_instance(*error);
  return std::move(std::get<PendingError>(failure)).make_instance();
}

// After `loop` refused to schedule a completion (the error set): true, with
// the error cleared, when the loop has closed, since nothing can await its
// futures any more and the outcome is dropped quietly; false, with the error
// kept for the caller to print, when the loop is still open.
bool refused_by_closed_loop(PyObject* loop) {
  PyObject* error = PyErr_GetRaisedException();
  if (call_predicate(loop, name_loop_is_closed) == 1) {
    Py_XDECREF(error);
    return true;
  }
  PyErr_Clear();
  PyErr_SetRaisedException(error);
  return false;
}

// Completes the future from another thread (attached): completer(future,
// setter, value) is scheduled on the future's loop, which checks there that
// the future is still waiting. A taken result travels with it and is settled
// there; `taken` is left empty once it is on its way. A loop that has closed
// drops it (a taken result goes back). An error is left set for the caller
// to print.
bool schedule_completion(TaskState& state, bool is_error, PyObject* value, Taken* taken) {
  PyObject* future = state.future.get();
  PyObject* setter_name = (is_error ? name_set_exception : name_set_result).get();
  PyObject* complete = completer.get();
  PyObject* schedule = name_call_soon_threadsafe.get();
  if (setter_name == nullptr || complete == nullptr || schedule == nullptr) return false;
  PyRef setter = PyRef::steal(PyObject_GetAttr(future, setter_name));
  if (!setter) return false;
  PyRef carried;
  if (taken != nullptr) {
    auto* moved = new (std::nothrow) Taken(std::move(*taken));
    if (moved == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    carried = PyRef::steal(PyCapsule_New(moved, taken_capsule_name, &destroy_taken_capsule));
    if (!carried) {
      delete moved;
      return false;
    }
  }
  PyObject* args[] = {state.context->loop(), complete, future, setter.get(), value, carried.get()};
  const std::size_t count = carried ? 6 : 5;
  PyRef scheduled = PyRef::steal(PyObject_VectorcallMethod(schedule, args, count, nullptr));
  return scheduled || refused_by_closed_loop(state.context->loop());
}

// Completes the future on its own loop's thread (attached): the result or the
// exception is set now; the future is known not to be done. Its done-callback
// is taken off first: it would only find the future not cancelled, and each
// one run costs the loop a callback of its own. A taken result is kept once
// set, or kept back by an event future until its suspended await reads it.
// An error is left set for the caller to print.
bool complete_now(TaskState& state, bool is_error, PyObject* value, Taken* taken) {
  PyObject* setter_name = (is_error ? name_set_exception : name_set_result).get();
  PyObject* remove = name_remove_done_callback.get();
  if (setter_name == nullptr || remove == nullptr) return false;
  if (state.done_callback) {
    PyRef removed = PyRef::steal(PyObject_CallMethodOneArg(state.future.get(), remove, state.done_callback.get()));
    if (!removed) return false;
  }
  if (taken != nullptr) {
    int deferred = defer_until_read(state.future.get(), value, *taken);
    if (deferred != 0) return deferred > 0;
  }
  PyRef set = PyRef::steal(PyObject_CallMethodOneArg(state.future.get(), setter_name, value));
  if (!set) {
    if (taken != nullptr && done_despite_error(state.future.get())) taken->keep();
    return false;
  }
  if (taken != nullptr) taken->keep();
  return true;
}

// How an outcome reaches its future: scheduled onto the future's loop from
// another thread, or set at once on the loop's own thread.
enum class Route { scheduled, on_loop };

// `taken` is the ending's taken result, if it has one; whatever does not
// settle it leaves it to be given back when the ending goes.
bool complete(Route route, TaskState& state, bool is_error, PyObject* value, Taken* taken = nullptr) {
  return route == Route::on_loop ? complete_now(state, is_error, value, taken)
                                 : schedule_completion(state, is_error, value, taken);
}

detail::DeliveryFault delivery_fault = nullptr;

// Delivers a task's ending (attached): nothing when its future is done
// already (cancelled), else the result or the exception it ends with,
// completed by `route`. A taken result that does not reach the future goes
// back with the ending. An error is left set for the caller to print.
bool deliver_attached(TaskState& state, Ending& ending, Route route) {
  PyObject* future = state.future.get();
  int done = call_predicate(future, name_done);
  if (done < 0) return false;
  if (done || (!ending.outcome && !ending.fault)) return true;  // cancelled: the outcome is dropped
  if (delivery_fault != nullptr) delivery_fault();

  PyRef value;
  bool is_error = true;
  if (ending.fault) {
    std::string message(native_task_error_prefix);
    message += ending.fault->empty() ? std::string_view("unknown error") : std::string_view(*ending.fault);
    value = std::move(PendingError::native_task_error(std::move(message))).make_instance();
  } else if (ending.outcome->has_value() &&
             (std::holds_alternative<detail::ValueText>(**ending.outcome) ||
              std::holds_alternative<Taken>(**ending.outcome)) &&
             interpreter_going_away()) {
    // What a body's own conversion under the guard would have given.
    value = interpreter_gone_error().make_instance();
  } else if (ending.outcome->has_value()) {
    value = result_to_py(**ending.outcome);
    if (value) {
      is_error = false;
    } else {
      // A result that cannot become a Python value fails the future with why.
      // A taken one is dropped, so that it does not fail every reader after.
      value = std::move(PendingError::fetch()).make_instance();
      if (auto* taken = std::get_if<Taken>(&**ending.outcome)) taken->keep();
    }
  } else {
    value = failure_to_py(ending.outcome->error());
  }
  Taken* taken = nullptr;
  if (!is_error) taken = std::get_if<Taken>(&**ending.outcome);
  return complete(route, state, is_error, value.get(), taken);
}

// A delivery that threw (out of memory while converting): its future fails
// with MemoryError, or, when even that cannot be scheduled, stays pending.
// The other items of the batch are not affected.
void fail_delivery(TaskState& state, Route route) noexcept {
  try {
    PyErr_NoMemory();
    PyRef error = std::move(PendingError::fetch()).make_instance();
    if (!complete(route, state, true, error.get())) print_error();
  } catch (...) {
    PyErr_Clear();
  }
}

// One task's end waiting for delivery.
struct Finished {
  std::shared_ptr<TaskState> state;
  Ending ending;
};

// Delivers every item of a batch by `route` and drops the Python references
// the tasks held (attached). A failing item does not affect the others.
void deliver_batch(std::vector<Finished>& batch, Route route) noexcept {
  for (Finished& finished : batch) {
    try {
      if (!deliver_attached(*finished.state, finished.ending, route)) print_error();
    } catch (...) {
      PyErr_Clear();
      fail_delivery(*finished.state, route);
    }
    finished.ending.outcome.reset();
    finished.state->future.reset();
    finished.state->done_callback.reset();
    finished.state->context.reset();
  }
}

// The pool half of a task's end. Finished tasks queue here; one brief-pool
// job at a time (never behind plain handlers that block) drains the queue,
// attaching once per batch for the cancellation checks, the conversions and
// the scheduling, and for dropping every Python reference the tasks held.
// Under load the batch grows while the drainer waits for the interpreter, so
// deliveries never queue up one thread each behind the interpreter lock.
class DeliveryQueue {
 public:
  void push(Finished finished) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(finished));
      if (draining_) return;
      draining_ = true;
    }
    try {
      cc::runtime::run_brief([this] { drain(); });
    } catch (...) {
      // No thread to deliver on: the futures stay pending. A later push tries again.
      std::lock_guard lock(mutex_);
      draining_ = false;
    }
  }

 private:
  void drain() {
    // Whatever ends this job, a later push must be able to start another.
    struct Draining {
      DeliveryQueue& queue;
      bool ended = false;
      ~Draining() {
        if (ended) return;
        std::lock_guard lock(queue.mutex_);
        queue.draining_ = false;
      }
    } draining{*this};
    for (;;) {
      std::vector<Finished> batch;
      {
        std::lock_guard lock(mutex_);
        batch.swap(items_);
        if (batch.empty()) {
          // In the same step as the check, so a push meanwhile starts a job.
          draining_ = false;
          draining.ended = true;
          return;
        }
      }
      deliver(batch);
    }
  }

  static void deliver(std::vector<Finished>& batch) noexcept {
    detail::GateEntry entry(detail::EntryKind::delivery);
    if (!entry) {
      // The interpreter is finalising: touch nothing of it. The references
      // are queued for a release that never comes, which is what we want.
      return;
    }
    detail::ThreadAttachment attached;
    if (!attached) return;
    release_deferred();
    deliver_batch(batch, Route::scheduled);
  }

  std::mutex mutex_;
  std::vector<Finished> items_;
  bool draining_ = false;
};

DeliveryQueue& delivery_queue() {
  static auto* queue = new DeliveryQueue;  // never destroyed: pool threads use it up to the end
  return *queue;
}

// The loop-thread half of a task's end, for a loop that watches file
// descriptors (add_reader): finished tasks queue in the loop's inbox and the
// first one after the inbox went idle wakes the loop through an eventfd,
// without the interpreter. The loop's own thread, attached already, then
// completes the futures at once: no thread in between, no attach, no
// scheduling per future. Once the loop has let go of the reader (it was
// closed), endings go to the delivery queue again, which drops them as it
// does for any closed loop.
//
// While the loop is busy the inbox stays armed: after each batch the loop
// looks again on its next turn (call_soon) instead of asking to be woken,
// and the inbox goes idle only when a look finds it empty. Under load,
// endings then cost no eventfd write and no wake-up of the loop each.
//
// The tasks of one such loop all start on one worker, the loop's home: the
// launches from the loop thread then find that worker mostly awake, rather
// than waking a sleeping worker for each task in turn.
//
// Jobs for the loop's thread (loop_jobs) come the same way, behind the
// endings of each batch, in the order they were pushed.
class LoopInbox {
 public:
  LoopInbox(int fd, PyObject* loop, asio::any_io_executor home) noexcept
      : fd_(fd), loop_(loop), home_(std::move(home)) {}
  LoopInbox(const LoopInbox&) = delete;
  LoopInbox& operator=(const LoopInbox&) = delete;
  ~LoopInbox() { ::close(fd_); }

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] const asio::any_io_executor& home() const noexcept { return home_; }

  // Any thread. False when the loop no longer reads the inbox: the caller
  // delivers the other way. The pusher may hold no share of the inbox but
  // the one inside `finished`, which the loop may let go of as soon as it is
  // queued, so a share is kept here until the wake-up has been written.
  bool push(Finished& finished) {
    std::shared_ptr<LoopInbox> keep = finished.state->inbox;
    return enqueue(items_, finished);
  }

  // Any thread: a job for the loop's thread, run behind the jobs pushed
  // before it. False, the job left with the caller, when the loop no longer
  // reads the inbox. The caller holds a share of the inbox.
  bool push_job(LoopJob& job) { return enqueue(jobs_, job); }

  // The reader, on the loop's thread (attached): woken by the eventfd.
  // False with the error of a job set (see serve).
  bool drain(PyObject* capsule) noexcept {
    std::uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
    return serve(capsule);
  }

  // The loop's thread (attached), from drain or from a look scheduled by
  // the last batch: delivers what has come, then looks again on the loop's
  // next turn; an empty look lets the inbox go idle. False with the error
  // set when a job, or the scheduling of the next look, raised: what is
  // left waits for the next turn, which the eventfd brings.
  bool serve(PyObject* capsule) noexcept {
    // The list the pushers fill and the one delivered here trade places, so
    // that both keep their room: the pushers' threads then allocate no list
    // for each batch, for this thread to free.
    std::vector<Finished> batch = std::move(spare_);
    std::vector<LoopJob> jobs = std::move(spare_jobs_);
    {
      std::lock_guard lock(mutex_);
      batch.swap(items_);
      jobs.swap(jobs_);
      if (batch.empty() && jobs.empty()) {
        armed_ = false;
        spare_ = std::move(batch);
        spare_jobs_ = std::move(jobs);
        return true;
      }
    }
    release_deferred();
    deliver_batch(batch, Route::on_loop);
    batch.clear();
    spare_ = std::move(batch);
    const bool ran = run_jobs(jobs);
    spare_jobs_ = std::move(jobs);
    if (!ran) return false;
    if (look_again(capsule)) return true;
    // No look scheduled (out of memory, or an error that leaves the loop):
    // idle, or woken by the eventfd for what came meanwhile.
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      wake = !items_.empty() || !jobs_.empty();
      armed_ = wake;
    }
    if (wake) this->wake();
    return PyErr_Occurred() == nullptr;
  }

  // The loop dropped the reader (attached): later endings take the delivery
  // queue, and so do those that were waiting here.
  void stop_reading() noexcept {
    std::vector<Finished> left;
    std::vector<LoopJob> unrun;  // dropped here, unrun: the loop is going
    {
      std::lock_guard lock(mutex_);
      reading_ = false;
      left.swap(items_);
      unrun.swap(jobs_);
    }
    for (Finished& finished : left) delivery_queue().push(std::move(finished));
  }

 private:
  // Queues `item` while the loop reads the inbox, waking the loop when the
  // inbox was idle; false, the item left with the caller, once it does not.
  // The wake-up is written after the lock is let go of: the loop's thread,
  // woken at once, takes the lock first thing, and would otherwise spin and
  // yield until this thread came back out of the system call.
  template <class Queue, class Item>
  bool enqueue(Queue& queue, Item& item) {
    {
      std::lock_guard lock(mutex_);
      if (!reading_) return false;
      queue.push_back(std::move(item));
      if (armed_) return true;
      armed_ = true;
    }
    wake();
    return true;
  }

  void wake() noexcept {
    const std::uint64_t one = 1;
    // Only fails when the counter is full, and then the loop is woken anyway.
    (void)!::write(fd_, &one, sizeof one);
  }

  // loop.call_soon(<serve this inbox>). False when it could not be
  // scheduled: with no error set when memory ran out, with the error set
  // when something else raised inside it (a signal handler, which runs in
  // asyncio's Python code there): that error is the application's and
  // leaves the loop as it would from any callback.
  bool look_again(PyObject* capsule) noexcept;

  // Runs each job and lets go of it at once (what it holds is freed here,
  // attached); leaves the list empty with its room. A job's C++ exception
  // ends that job only. A job that raised stops the batch: what it left
  // goes back to the front of the inbox, the loop is woken for it, and false
  // is returned with the error set.
  bool run_jobs(std::vector<LoopJob>& jobs) noexcept {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      LoopJobEnd end = LoopJobEnd::done;
      try {
        end = jobs[i]();
      } catch (...) {
        PyErr_Clear();
      }
      if (end == LoopJobEnd::done) {
        jobs[i] = nullptr;
        continue;
      }
      if (end == LoopJobEnd::raised) jobs[i++] = nullptr;
      put_back(jobs, i);
      return false;
    }
    jobs.clear();
    return true;
  }

  // Puts jobs[first...] back in front of the jobs pushed meanwhile and wakes
  // the loop for them; the list is left empty. Attached, with an error set
  // that is kept.
  void put_back(std::vector<LoopJob>& jobs, std::size_t first) noexcept {
    bool kept = true;
    {
      std::lock_guard lock(mutex_);
      try {
        jobs_.insert(jobs_.begin(), std::make_move_iterator(jobs.begin() + static_cast<std::ptrdiff_t>(first)),
                     std::make_move_iterator(jobs.end()));
      } catch (...) {
        kept = false;  // out of memory: the jobs left are dropped unrun
      }
      armed_ = true;
    }
    // Out of memory, the jobs left are dropped unrun: what they hold is
    // freed here, attached, keeping the error.
    PyObject* error = kept ? nullptr : PyErr_GetRaisedException();
    jobs.clear();
    if (!kept) PyErr_SetRaisedException(error);
    wake();
  }

  const int fd_;
  // The loop, borrowed: only used on its own thread while it runs the reader
  // or a scheduled look, so while it is alive.
  PyObject* const loop_;
  const asio::any_io_executor home_;
  cc::SpinLock mutex_;  // the pushers' and the loop's, for a few instructions at a time
  std::vector<Finished> items_;
  std::vector<Finished> spare_;  // the loop's thread only: empty, with room
  std::vector<LoopJob> jobs_;
  std::vector<LoopJob> spare_jobs_;  // the loop's thread only, as spare_
  bool armed_ = false;    // a wake-up or a look is on its way; later pushes need none
  bool reading_ = true;   // the loop holds the reader
};

using InboxPtr = std::shared_ptr<LoopInbox>;

// The reader registered with the loop: its self is a capsule holding a share
// of the inbox, destroyed when the loop lets go of the reader.
constexpr const char inbox_capsule_name[] = "tavrin_control.loop_inbox";

void destroy_inbox_capsule(PyObject* capsule) {
  auto* inbox = static_cast<InboxPtr*>(PyCapsule_GetPointer(capsule, inbox_capsule_name));
  if (inbox == nullptr) {
    PyErr_Clear();
    return;
  }
  (*inbox)->stop_reading();
  delete inbox;
}

PyObject* drain_inbox(PyObject* capsule, PyObject*) {
  auto* inbox = static_cast<InboxPtr*>(PyCapsule_GetPointer(capsule, inbox_capsule_name));
  if (inbox == nullptr) return nullptr;
  if (!(*inbox)->drain(capsule)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* serve_inbox(PyObject* capsule, PyObject*) {
  auto* inbox = static_cast<InboxPtr*>(PyCapsule_GetPointer(capsule, inbox_capsule_name));
  if (inbox == nullptr) return nullptr;
  if (!(*inbox)->serve(capsule)) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef drain_inbox_def = {"_deliver_native_results", drain_inbox, METH_NOARGS, nullptr};
PyMethodDef serve_inbox_def = {"_deliver_native_results", serve_inbox, METH_NOARGS, nullptr};

ProcessObject name_call_soon{&make_interned, "call_soon"};

bool LoopInbox::look_again(PyObject* capsule) noexcept {
  PyObject* call_soon = name_call_soon.get();
  if (call_soon == nullptr) {
    PyErr_Clear();
    return false;
  }
  // The callable holds the capsule, so the inbox lives while the look is due.
  PyRef look = PyRef::steal(PyCFunction_New(&serve_inbox_def, capsule));
  if (!look) {
    PyErr_Clear();
    return false;
  }
  PyObject* args[] = {loop_, look.get()};
  PyRef handle = PyRef::steal(PyObject_VectorcallMethod(call_soon, args, 2, nullptr));
  if (!handle) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) PyErr_Clear();
    return false;
  }
  return true;
}

ProcessObject name_add_reader{&make_interned, "add_reader"};

// The inboxes by loop, each entry removed by a weak reference's callback
// when its loop goes, so that a later loop at the same address is never
// taken for it. A loop without an inbox (it cannot watch descriptors) maps
// to nullptr. Attached threads only.
struct Inboxes {
  std::mutex mutex;
  std::unordered_map<PyObject*, std::pair<InboxPtr, PyObject*>> by_loop;  // inbox, weak reference
};

Inboxes& inboxes() {
  static auto* all = new Inboxes;  // never destroyed, like the delivery queue
  return *all;
}

PyObject* forget_loop(PyObject*, PyObject* weak) {
  std::pair<InboxPtr, PyObject*> entry;
  {
    std::lock_guard lock(inboxes().mutex);
    for (auto it = inboxes().by_loop.begin(); it != inboxes().by_loop.end(); ++it) {
      if (it->second.second == weak) {
        entry = std::move(it->second);
        inboxes().by_loop.erase(it);
        break;
      }
    }
  }
  Py_XDECREF(entry.second);
  Py_RETURN_NONE;
}

PyMethodDef forget_loop_def = {"_forget_loop", forget_loop, METH_O, nullptr};

// A new inbox registered as a reader of `loop`, or nullptr (no error set)
// when the loop cannot have one. Called on the loop's own thread.
InboxPtr open_inbox(PyObject* loop) {
  PyObject* add_reader = name_add_reader.get();
  if (add_reader == nullptr) return nullptr;
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  InboxPtr inbox;
  try {
    inbox = std::make_shared<LoopInbox>(fd, loop, cc::runtime::executor());
  } catch (...) {
    // Out of memory, or no worker could be started: the caller's launch
    // reports the latter.
    ::close(fd);
    return nullptr;
  }
  auto* share = new (std::nothrow) InboxPtr(inbox);
  if (share == nullptr) return nullptr;
  PyRef capsule = PyRef::steal(PyCapsule_New(share, inbox_capsule_name, nullptr));
  if (!capsule) {
    delete share;
    return nullptr;
  }
  PyRef reader = PyRef::steal(PyCFunction_New(&drain_inbox_def, capsule.get()));
  PyRef fd_object = PyRef::steal(PyLong_FromLong(fd));
  if (!reader || !fd_object) {
    PyCapsule_SetDestructor(capsule.get(), nullptr);
    delete share;
    return nullptr;
  }
  PyObject* args[] = {loop, fd_object.get(), reader.get()};
  PyRef added = PyRef::steal(PyObject_VectorcallMethod(add_reader, args, 3, nullptr));
  if (!added) {
    // NotImplementedError and the like: this loop is served by the delivery queue.
    PyCapsule_SetDestructor(capsule.get(), nullptr);
    delete share;
    return nullptr;
  }
  // From now on the loop owns the reader; dropping it ends the reading.
  PyCapsule_SetDestructor(capsule.get(), &destroy_inbox_capsule);
  return inbox;
}

// The inbox of `loop`: made on first use from the loop's own thread; from
// another thread (a handler's scope) only an existing one is used. nullptr
// for the delivery queue. Attached; leaves no error set.
InboxPtr inbox_for(PyObject* loop, bool on_loop_thread) {
  {
    std::lock_guard lock(inboxes().mutex);
    if (auto it = inboxes().by_loop.find(loop); it != inboxes().by_loop.end()) return it->second.first;
  }
  if (!on_loop_thread) return nullptr;
  static PyObject* forget = PyCFunction_New(&forget_loop_def, nullptr);  // kept for the process
  if (forget == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* weak = PyWeakref_NewRef(loop, forget);
  if (weak == nullptr) {
    // A loop that cannot be referred to weakly could be mistaken for a later
    // one: no inbox for it.
    PyErr_Clear();
    return nullptr;
  }
  InboxPtr inbox = open_inbox(loop);
  PyErr_Clear();
  try {
    std::lock_guard lock(inboxes().mutex);
    inboxes().by_loop.emplace(loop, std::pair<InboxPtr, PyObject*>{inbox, weak});
  } catch (...) {
    Py_DECREF(weak);
  }
  return inbox;
}

// The executor a strand runs on (the executor itself when it is no strand):
// a worker's io_context, on which a task runs beside that strand.
asio::any_io_executor beneath_strand(const asio::any_io_executor& ex) {
  if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  return ex;
}

// The task's ending goes to its loop's inbox, or else to the delivery queue.
// The inbox's share stays in the state, which goes with the ending.
void hand_over(std::shared_ptr<TaskState> state, Ending ending) {
  LoopInbox* inbox = state->inbox.get();
  Finished finished{std::move(state), std::move(ending)};
  if (inbox != nullptr && inbox->push(finished)) return;
  delivery_queue().push(std::move(finished));
}

awaitable<void> supervise(std::shared_ptr<TaskState> state, awaitable<detail::AnyOutcome> body,
                          std::shared_ptr<TaskCancel> cancel) {
  Ending ending;
  try {
    // The work. A cancelled future cancels the body at its suspension, and
    // whatever it ends with then is never taken: a taken result goes back.
    detail::AnyOutcome outcome = co_await std::move(body);
    if (!cancel->requested()) ending.outcome.emplace(std::move(outcome));
  } catch (const std::exception& e) {
    if (!cancel->requested()) ending.fault.emplace(e.what());
  } catch (...) {
    if (!cancel->requested()) ending.fault.emplace();
  }
  cancel->done.store(true, std::memory_order_release);
  hand_over(std::move(state), std::move(ending));
}

// A task waiting for its worker to start it. Started there, so that the
// task's own frames and handlers are made and freed on one thread.
struct TaskStart {
  std::shared_ptr<TaskState> state;
  detail::MakeAnyBody make_body;
  std::shared_ptr<TaskCancel> cancel;
  asio::any_io_executor runs_on;
  bool skip_if_cancelled = false;

  void operator()() noexcept {
    if (skip_if_cancelled && cancel->requested()) {
      // Its future ended cancelled before this worker came to it: nothing is
      // started, and the ending, empty as that of any cancelled task, takes
      // the Python references back to be let go of.
      cancel->done.store(true, std::memory_order_release);
      state->maker = std::move(make_body);
      try {
        hand_over(std::move(state), Ending{});
      } catch (...) {
        // Out of memory: the references stay, as a failed delivery leaves them.
      }
      return;
    }
    try {
      auto body = make_body();
      state->maker = std::move(make_body);
      auto ended = [cancel = cancel, ex = runs_on](std::exception_ptr) {
        // Nobody to report to: supervise ends every task with a delivery.
        // Once the task has wholly ended, the handler it put in the slot is
        // freed on this worker, which made it, instead of with the last
        // share of `cancel`, which may be the loop's thread's.
        try {
          asio::post(ex, [cancel] { cancel->signal.slot().clear(); });
        } catch (...) {
          // Out of memory: it goes with `cancel` instead.
        }
      };
      asio::co_spawn(runs_on, supervise(state, std::move(body), cancel),
                     asio::bind_cancellation_slot(cancel->signal.slot(), std::move(ended)));
    } catch (const std::exception& e) {
      // The task's frame could not be made: it ends as an abnormal task.
      try {
        hand_over(std::move(state), Ending{std::nullopt, std::string(e.what())});
      } catch (...) {
        // Out of memory again: the future stays pending, as a failed delivery leaves it.
      }
      return;
    }
    state.reset();
    // A cancellation that came before the task started found no handler on
    // the slot: emit it again now that there is one.
    if (cancel->requested() && !cancel->done.load(std::memory_order_relaxed)) {
      cancel->signal.emit(asio::cancellation_type::all);
    }
  }
};

// The batch of the worker that `ex` runs on. Looking it up takes the
// worker's service registry lock, which the worker takes too (for every
// timer it makes), so each thread keeps the few it used last. Tasks only run
// on the runtime's workers, whose event loops live as long as the process,
// so a kept entry never outlives its loop.
cc::WorkerBatch<TaskStart>& batch_of(const asio::any_io_executor& ex) {
  struct Kept {
    const asio::execution_context* context = nullptr;
    cc::WorkerBatch<TaskStart>* batch = nullptr;
  };
  constexpr std::size_t kept_count = 4;
  thread_local std::array<Kept, kept_count> kept{};
  thread_local std::size_t next = 0;
  const asio::execution_context* context = &asio::query(ex, asio::execution::context);
  for (const Kept& entry : kept)
    if (entry.context == context) return *entry.batch;
  Kept& entry = kept[next++ % kept_count];
  entry.batch = &cc::WorkerBatch<TaskStart>::of(ex);
  entry.context = context;
  return *entry.batch;
}

}  // namespace

namespace detail {

ValueText value_text(const cc::Value& value) {
  // No room reserved ahead: a short text (a null, an empty object) then
  // fits in the string itself, and the loop's thread frees nothing that
  // this worker allocated.
  ValueText out;
  if (auto written = cc::write_json(value, out.text); !written) out.error.emplace(std::move(written.error()));
  return out;
}

PreparedCall prepare(MakeFuture make_future) {
  release_deferred();
  TaskContextPtr context = find_task_context();
  if (!context) return {};
  PyObject* create = name_create_future.get();
  PyObject* add_callback = name_add_done_callback.get();
  if (create == nullptr || add_callback == nullptr) return {};
  PyRef future = make_future != nullptr ? make_future(context->loop())
                                        : PyRef::steal(PyObject_CallMethodNoArgs(context->loop(), create));
  if (!future) return {};
  std::shared_ptr<TaskCancel> cancel;
  try {
    cancel = std::make_shared<TaskCancel>();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return {};
  }
  PyRef callback = make_cancel_callback(cancel);
  if (!callback) return {};
  PyRef added = PyRef::steal(PyObject_CallMethodOneArg(future.get(), add_callback, callback.get()));
  if (!added) return {};
  if (make_future != nullptr) stop_on_cancel(future.get(), callback.get());
  return PreparedCall(std::move(context), std::move(future), std::move(callback), std::move(cancel));
}

PyObject* launch(PreparedCall call, awaitable<AnyOutcome> body) {
  return launch_made_on_worker(std::move(call), [body = std::move(body)]() mutable { return std::move(body); });
}

PyObject* launch_made_on_worker(PreparedCall call, MakeAnyBody make_body) {
  PyRef future = call.future_.copy();
  try {
    // Made on the calling thread, which is the loop's unless a handler's
    // scope lent it the loop.
    InboxPtr inbox = inbox_for(call.context_->loop(), !current_task_context());
    std::optional<asio::any_io_executor> inbox_home;
    if (inbox) inbox_home = inbox->home();
    auto state = std::make_shared<TaskState>(TaskState{std::move(call.context_),
                                                       CrossThreadRef::from(std::move(call.future_)),
                                                       CrossThreadRef::from(std::move(call.done_callback_)),
                                                       std::move(inbox), {}});
    // The task runs straight on a worker's io_context, which that worker's
    // thread runs alone: the body and its cancellation never run at once,
    // without a strand per task to order them.
    asio::any_io_executor runs_on = call.home_  ? beneath_strand(*call.home_)
                                    : inbox_home ? *inbox_home
                                                 : cc::runtime::executor();
    std::shared_ptr<TaskCancel>& cancel = call.cancel_;
    cancel->runs_on = runs_on;
    cancel->launched.store(true);
    // Started by the worker itself, with whatever else was launched onto it
    // meanwhile.
    batch_of(runs_on).push(runs_on, TaskStart{std::move(state), std::move(make_body), std::move(cancel), runs_on,
                                              call.skip_if_cancelled_});
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "cannot start the native task: %s", e.what());
    return nullptr;
  }
  return future.release();
}

}  // namespace detail

// Sequentially consistent throughout: when the callback finds the task not
// launched yet, the task's start, which comes after `launched` is set, finds
// `asked` set and emits the signal itself.
bool detail::on_future_done(const std::shared_ptr<TaskCancel>& cancel, PyObject* future) {
  const int cancelled = call_predicate(future, name_cancelled);
  if (cancelled <= 0) return cancelled == 0;
  // Once is enough: an event future runs this as it is cancelled, and
  // asyncio runs it again as the future's done-callback.
  if (cancel->asked.exchange(true)) return true;
  if (cancel->done.load() || !cancel->launched.load()) return true;
  try {
    asio::post(cancel->runs_on, [cancel] {
      if (!cancel->done.load(std::memory_order_relaxed)) cancel->signal.emit(asio::cancellation_type::all);
    });
  } catch (...) {
    // Out of memory: the body runs on, and its outcome is dropped, as the
    // future has ended.
  }
  return true;
}

void detail::set_delivery_fault_for_testing(DeliveryFault fault) noexcept { delivery_fault = fault; }

LoopJobs loop_jobs(PyObject* loop) {
  InboxPtr inbox = inbox_for(loop, !current_task_context());
  if (!inbox) return {};
  return [inbox = std::move(inbox)](LoopJob& job) { return inbox->push_job(job); };
}

}  // namespace tavrin_control
