#include "types/handler_dispatch.hpp"

#include <functional>
#include <tuple>
#include <new>
#include <optional>
#include <utility>

#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/runtime/serial_jobs.hpp>
#include <tavrin_control_client/sync/oneshot.hpp>

#include "bridge/async_method.hpp"
#include "bridge/guard.hpp"
#include "bridge/json_bridge.hpp"
#include "capi/process_object.hpp"
#include "types/call.hpp"

namespace tavrin_control {

namespace cc = tavrin_control_client;
template <class T>
using awaitable = boost::asio::awaitable<T>;

namespace {

ProcessObject name_is_closed{&make_interned, "is_closed"};
ProcessObject name_await{&make_interned, "__await__"};
ProcessObject name_close{&make_interned, "close"};
ProcessObject name_write{&make_interned, "write"};
ProcessObject name_flush{&make_interned, "flush"};

PyObject* make_iscoroutinefunction(const void*) {
  PyRef inspect = py_import("inspect");
  if (!inspect) return nullptr;
  return PyObject_GetAttrString(inspect.get(), "iscoroutinefunction");
}

ProcessObject iscoroutinefunction{&make_iscoroutinefunction, nullptr};

PyObject* make_format_exception(const void*) {
  PyRef traceback = py_import("traceback");
  if (!traceback) return nullptr;
  return PyObject_GetAttrString(traceback.get(), "format_exception");
}

ProcessObject format_exception{&make_format_exception, nullptr};

// Attached threads only: loop.is_closed() as event_loop_is_open reads it.
LoopState loop_state(const LoopContext& loop) {
  PyObject* name = name_is_closed.get();
  PyRef closed = name ? PyRef::steal(PyObject_CallMethodNoArgs(loop.loop(), name)) : PyRef();
  if (!closed) {
    PyErr_Clear();
    return LoopState::not_open;
  }
  return closed.get() == Py_False ? LoopState::open : LoopState::not_open;
}

// Attached threads only: closes an awaitable that will never run (a
// coroutine that has not started is then done without running its body, and
// draws no "never awaited" warning). Quietly: an error is dropped.
void close_unrun(PyObject* awaitable) {
  PyObject* close = name_close.get();
  const int has_close = close ? PyObject_HasAttrWithError(awaitable, close) : -1;
  if (has_close == 1) {
    PyRef closed = PyRef::steal(PyObject_CallMethodNoArgs(awaitable, close));
    if (!closed) PyErr_Clear();
  } else if (has_close < 0) {
    PyErr_Clear();
  }
}

// Attached threads only: writes the exception to sys.stderr the way the
// interpreter's own sys.excepthook shows it, in one write, so that two
// tracebacks never mix. False when the application installed an excepthook
// of its own, or the text could not be made: PyErr_PrintEx shows it then.
bool write_whole(PyObject* exception) {
  PyObject* hook = PySys_GetObject("excepthook");
  if (hook == nullptr || hook != PySys_GetObject("__excepthook__")) return false;
  PyRef stream = PyRef::borrow(PySys_GetObject("stderr"));
  if (!stream || stream.get() == Py_None) return true;  // nowhere to print, as PyErr_PrintEx
  PyObject* format = format_exception.get();
  PyRef lines = format ? PyRef::steal(PyObject_CallOneArg(format, exception)) : PyRef();
  PyRef empty = lines ? py_str("") : PyRef();
  PyRef text = empty ? PyRef::steal(PyUnicode_Join(empty.get(), lines.get())) : PyRef();
  PyObject* write = name_write.get();
  if (!text || write == nullptr) {
    PyErr_Clear();
    return false;
  }
  // An error of the stream itself is dropped, as the default printing does.
  PyRef written = PyRef::steal(PyObject_CallMethodOneArg(stream.get(), write, text.get()));
  if (!written) PyErr_Clear();
  PyObject* flush = name_flush.get();
  PyRef flushed = flush ? PyRef::steal(PyObject_CallMethodNoArgs(stream.get(), flush)) : PyRef();
  if (!flushed) PyErr_Clear();
  return true;
}

// An error of the handler's call, fetched from this (attached) thread.
HandlerCall raised() { return PendingError::fetch(); }

// What a dispatch ended with: an error, and whether its awaitable's task
// raised it.
struct DispatchError {
  PendingError error;
  bool from_task = false;
};

// Waits for what a handler call gave: an error, nothing, or the end of the
// awaitable it returned. nullopt: the dispatch ends without an error.
awaitable<std::optional<DispatchError>> finish(HandlerCall call) {
  if (auto* error = std::get_if<PendingError>(&call)) co_return DispatchError{std::move(*error)};
  auto* future = std::get_if<LoopTaskFuture>(&call);
  if (future == nullptr) co_return std::nullopt;  // declined or no awaitable
  std::optional<LoopTaskOutcome> outcome = co_await future->wait();
  // Its result is released (deferred: this thread is not attached).
  if (!outcome || outcome->has_value()) co_return std::nullopt;
  co_return DispatchError{std::move(outcome->error()), true};
}

// The end of a dispatch: waits for the handler's awaitable, if any, and
// prints what it raised. Printing runs Python code too (the exception's
// text, a write to sys.stderr), so it runs off the worker threads, on the
// thread that reports errors one at a time: never behind plain handlers
// that hold the blocking pool, and a stderr that blocks holds up only the
// reports behind it.
awaitable<void> finish_dispatch(std::optional<HandlerCall> call) {
  if (!call) co_return;  // the pool job ended by a C++ exception
  std::optional<DispatchError> error = co_await finish(std::move(*call));
  if (!error) co_return;
  auto shared = std::make_shared<DispatchError>(std::move(*error));
  cc::runtime::run_report([shared = std::move(shared)] {
    print_handler_error(std::move(shared->error), shared->from_task);
  });
}

using Handed = cc::OneshotReceiver<HandlerCall>;

}  // namespace

// One job per handler call, queued at once, in the order of the hand-overs:
// a plain handler's for the blocking pool, whose threads go to the jobs
// first come, first served; a coroutine handler's to the loop's thread, or,
// for a loop without an inbox (or one that no longer reads it, as it
// closed), to the brief pool one at a time. Coroutine jobs of calls and of
// events thus run in one order.
class HandlerQueue {
 public:
  using Job = std::function<LoopJobEnd(RunsOn)>;

  HandlerQueue(LoopJobs on_loop, std::shared_ptr<cc::runtime::SerialJobs> to_blocking_pool,
               std::shared_ptr<cc::runtime::SerialJobs> off_loop, LoopStopping stopping) noexcept
      : on_loop_(std::move(on_loop)),
        to_blocking_pool_(std::move(to_blocking_pool)),
        off_loop_(std::move(off_loop)),
        stopping_(std::move(stopping)) {}

  // Any thread, the router's reader under its lock included: takes no lock
  // of the router's, runs no Python and starts no thread of the blocking
  // pool (which may take a while, or run the job on the calling thread when
  // no thread can be had).
  void hand_over(bool coroutine, Job job) {
    if (!coroutine) {
      to_blocking_pool_->run([job = std::move(job)]() mutable {
        cc::runtime::run_blocking([job = std::move(job)] { (void)job(RunsOn::pool); });
      });
      return;
    }
    if (on_loop_) {
      LoopJob on_loop = [job] { return job(RunsOn::loop_thread); };
      if (on_loop_(on_loop)) return;
    }
    off_loop_->run([job = std::move(job)] { (void)job(RunsOn::pool); });
  }

  // The mark of the captured loop's shutdown.
  [[nodiscard]] const LoopStopping& stopping() const noexcept { return stopping_; }

 private:
  const LoopJobs on_loop_;
  // Plain handlers' jobs, handed to the blocking pool one after another in
  // the order they came, from the brief pool.
  const std::shared_ptr<cc::runtime::SerialJobs> to_blocking_pool_;
  const std::shared_ptr<cc::runtime::SerialJobs> off_loop_;
  const LoopStopping stopping_;
};

namespace {

// How often a handler call's task is tried on the loop's thread when making
// it fails by an exception that is not the handler's: once that failure
// comes back, it is shown as the dispatch's error.
constexpr int task_attempts = 3;

// What one run of a handler call's job gave: the dispatch's end (none while
// the job is to run again), and how the job ended for the loop's inbox.
struct JobStep {
  std::optional<HandlerCall> call;
  LoopJobEnd end = LoopJobEnd::done;
};

JobStep ended(HandlerCall call) { return JobStep{std::move(call), LoopJobEnd::done}; }

// Attached: KeyboardInterrupt or SystemExit is set, which asyncio lets leave
// any callback of the loop.
bool leaves_loop() {
  return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0 || PyErr_ExceptionMatches(PyExc_SystemExit) != 0;
}

// One handler call: its arguments are made (attached) by `make_args`, once,
// then handler(*args) with the loop context installed, and an awaitable it
// returns becomes a task on the captured loop inside UnlessClosed.
//
// On the loop's own thread (a coroutine handler's job, from the loop's
// inbox) the loop is running, so it is not asked whether it is open; what
// asyncio's code raises there while the task is made (a signal handler's
// exception) is not the handler's: it leaves the inbox's callback as it
// would leave any of the loop's, and the job makes the task on the inbox's
// next turn. The handler itself is never called twice.
template <class MakeArgs>
class HandlerJob {
 public:
  HandlerJob(SharedHandler handler, LoopContextPtr loop, ClosedFlag closed, LoopStopping stopping, MakeArgs make_args)
      : handler_(std::move(handler)),
        loop_(std::move(loop)),
        closed_(std::move(closed)),
        stopping_(std::move(stopping)),
        make_args_(std::move(make_args)) {}

  JobStep run(RunsOn runs_on) {
    // A dispatch whose loop has closed is dropped without making a Call.
    if (runs_on == RunsOn::pool && event_loop_is_open(*loop_) != LoopState::open) return ended(Declined{});
    std::optional<JobStep> step = attach_if_running([&] { return run_attached(runs_on == RunsOn::loop_thread); });
    if (!step) return ended(Declined{});
    return std::move(*step);
  }

 private:
  [[nodiscard]] bool closed() const { return (closed_ && closed_->load()) || is_stopping(stopping_); }

  JobStep run_attached(bool on_loop) {
    // The loop's thread runs the process's signal handlers: those due run
    // here, where what they raise stops the job before it has done anything
    // (it runs again on the inbox's next turn), rather than inside the
    // handler or asyncio's code below.
    if (on_loop && PyErr_CheckSignals() != 0) return JobStep{std::nullopt, LoopJobEnd::again};
    if (!wrapper_) {
      if (closed()) return ended(NoAwaitable{});
      PyRef args = make_args_();
      if (!args) return ended(raised());
      PyRef result;
      {
        // A synchronous handler's asynchronous method calls bind their
        // futures to the captured loop.
        TaskContextScope scope(loop_);
        result = PyRef::steal(PyObject_Call(handler_->function.get(), args.get(), nullptr));
      }
      if (!result) {
        if (on_loop && leaves_loop()) return JobStep{HandlerCall{NoAwaitable{}}, LoopJobEnd::raised};
        return ended(raised());
      }
      PyObject* await = name_await.get();
      if (await == nullptr) return ended(raised());
      const int awaitable = PyObject_HasAttrWithError(result.get(), await);
      if (awaitable < 0) return ended(raised());
      if (awaitable == 0) return ended(NoAwaitable{});
      // A plain handler may block for long: once the owner is closed, or the
      // loop has closed or is shutting down, what it returns will never run,
      // and is closed here rather than handed to a loop that would refuse it
      // with a traceback.
      if (!on_loop && (closed() || loop_state(*loop_) != LoopState::open)) {
        close_unrun(result.get());
        return ended(NoAwaitable{});
      }
      PyRef wrapper = make_unless_closed(result.get(), closed_, stopping_);
      if (!wrapper) return ended(raised());
      if (!on_loop) return ended(schedule_from_pool(result.get(), wrapper.get()));
      wrapper_ = CrossThreadRef::from(std::move(wrapper));
    }
    // A task made by an attempt that raised afterwards runs it already.
    if (unless_closed_started(wrapper_.get())) {
      wrapper_.reset();
      return ended(NoAwaitable{});
    }
    std::optional<LoopTaskFuture> scheduled = schedule_on_loop(*loop_, wrapper_.get(), true);
    if (scheduled) {
      wrapper_.reset();
      return ended(std::move(*scheduled));
    }
    if (++attempts_ < task_attempts) return JobStep{std::nullopt, LoopJobEnd::again};
    HandlerCall error = raised();
    wrapper_.reset();
    return ended(std::move(error));
  }

  HandlerCall schedule_from_pool(PyObject* result, PyObject* wrapper) {
    std::optional<LoopTaskFuture> scheduled = schedule_on_loop(*loop_, wrapper, false);
    if (scheduled) return std::move(*scheduled);
    HandlerCall error = raised();
    // The loop closed since the check: the refusal is no fault to show.
    if (loop_state(*loop_) == LoopState::open) return error;
    close_unrun(result);
    return NoAwaitable{};
  }

  SharedHandler handler_;
  LoopContextPtr loop_;
  ClosedFlag closed_;
  LoopStopping stopping_;
  MakeArgs make_args_;
  CrossThreadRef wrapper_;  // made, its task not yet (the loop's thread only)
  int attempts_ = 0;
};

// The arguments of an on_call handler: (Call(handle),).
struct CallArgs {
  std::shared_ptr<cc::CallHandle> handle;
  PyRef operator()() {
    PyRef object = make_call(std::move(handle));
    if (!object) return {};
    return PyRef::steal(PyTuple_Pack(1, object.get()));
  }
};

// The arguments of an on_app_event handler: (name, payload).
struct EventArgs {
  cc::SipEvent event;
  PyRef operator()() {
    PyRef value = value_to_py(event.payload);
    if (!value) return {};
    PyRef text = py_str(event.frame.event);
    if (!text) return {};
    return PyRef::steal(PyTuple_Pack(2, text.get(), value.get()));
  }
};

// Hands one handler call over to `queue`; what it gives comes to the
// receiver, which learns of a job that never ran (dropped with its closed
// loop, or ended by a C++ exception) as nullopt.
template <class MakeArgs>
Handed hand_over(HandlerQueue& queue, const SharedHandler& handler, const LoopContextPtr& loop,
                 const ClosedFlag& closed, MakeArgs make_args) {
  auto [sender, receiver] = cc::make_oneshot<HandlerCall>();
  using Work = std::pair<HandlerJob<MakeArgs>, cc::OneshotSender<HandlerCall>>;
  // The job is copied into the queue's wrappers: it goes by a share.
  auto work = std::make_shared<Work>(
      std::piecewise_construct,
      std::forward_as_tuple(handler, loop, closed, queue.stopping(), std::move(make_args)),
      std::forward_as_tuple(std::move(sender)));
  queue.hand_over(handler->coroutine, [work = std::move(work)](RunsOn runs_on) {
    JobStep step = work->first.run(runs_on);
    if (step.call) (void)std::move(work->second).send(std::move(*step.call));
    return step.end;
  });
  return std::move(receiver);
}

awaitable<void> finish_handed(Handed handed) {
  std::optional<HandlerCall> call = co_await handed.recv();
  co_await finish_dispatch(std::move(call));
}

awaitable<cc::Result<void>> finish_call(std::optional<Handed> handed) {
  if (handed) co_await finish_handed(std::move(*handed));
  co_return cc::Result<void>{};
}

// The call bridge, called by the router as it delivers the call: it hands
// the call's job over at once, so that the queue gets calls and events in
// the order they came, and returns the wait for its end. Each job holds a
// share of the handler of its own, so that replacing the bridge meanwhile
// does not take the handler away. A call that `admission` does not admit,
// or that comes once the captured loop is shutting down or the interpreter
// is going away, is not handed over and its handle is released.
cc::CallHandler make_call_bridge(SharedHandler handler, LoopContextPtr loop, ClosedFlag closed, Admission admission,
                                 HandlerQueuePtr queue) {
  return std::make_shared<std::function<awaitable<cc::Result<void>>(std::shared_ptr<cc::CallHandle>)>>(
      [handler = std::move(handler), loop = std::move(loop), closed = std::move(closed),
       admission = std::move(admission), queue = std::move(queue)](std::shared_ptr<cc::CallHandle> handle) {
        std::optional<Handed> handed;
        if (admission.admits() && !is_stopping(queue->stopping()) && !interpreter_going_away()) {
          handed.emplace(hand_over(*queue, handler, loop, closed, CallArgs{std::move(handle)}));
        }
        return finish_call(std::move(handed));
      });
}

}  // namespace

HandlerQueuePtr make_handler_queue(const LoopContext& loop) {
  // run() or serve() on this loop: it is not shutting down (any more).
  LoopStopping stopping = loop_stopping_mark(loop.loop());
  if (!stopping) return nullptr;
  stopping->store(false, std::memory_order_release);
  try {
    return std::make_shared<HandlerQueue>(loop_jobs(loop.loop()), cc::runtime::SerialJobs::make(),
                                          cc::runtime::SerialJobs::make(), std::move(stopping));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

SharedHandler share_handler(PyObject* handler) {
  // A handler that cannot be looked at so is called as a plain one.
  PyObject* check = iscoroutinefunction.get();
  PyRef answer = check ? PyRef::steal(PyObject_CallOneArg(check, handler)) : PyRef();
  const int coroutine = answer ? PyObject_IsTrue(answer.get()) : -1;
  if (coroutine < 0) PyErr_Clear();
  try {
    return std::make_shared<const Handler>(Handler{CrossThreadRef::from(PyRef::borrow(handler)), coroutine == 1});
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

cc::CallHandler client_call_bridge(SharedHandler handler, LoopContextPtr loop, ClosedFlag closed,
                                   HandlerQueuePtr queue) {
  return make_call_bridge(std::move(handler), std::move(loop), std::move(closed), Admission{}, std::move(queue));
}

cc::CallHandler server_call_bridge(SharedHandler handler, LoopContextPtr loop, Admission admission,
                                   HandlerQueuePtr queue) {
  // Admitted, a call runs through: a close() after it keeps it.
  return make_call_bridge(std::move(handler), std::move(loop), nullptr, std::move(admission), std::move(queue));
}

cc::AppEventHandler app_event_bridge(SharedHandler handler, LoopContextPtr loop, ClosedFlag closed,
                                     HandlerQueuePtr queue) {
  return std::make_shared<std::function<void(cc::SipEvent)>>(
      [handler = std::move(handler), loop = std::move(loop), closed = std::move(closed),
       queue = std::move(queue)](cc::SipEvent event) {
        // On the session's reader, under the router's lock: this only hands
        // the dispatch over, with shares of its own, in the order the events
        // came, and does not attach to the interpreter, whose lock a
        // handler's thread may hold for a while.
        // Dropped once the loop is shutting down or the interpreter is going away.
        if (is_stopping(queue->stopping()) || interpreter_going_away()) return;
        try {
          Handed handed = hand_over(*queue, handler, loop, closed, EventArgs{std::move(event)});
          cc::runtime::spawn_detached(finish_handed(std::move(handed)));
        } catch (...) {
          // Out of memory: the event is dropped.
        }
      });
}

LoopState event_loop_is_open(const LoopContext& loop) {
  std::optional<LoopState> state = attach_if_running([&] { return loop_state(loop); });
  return state.value_or(LoopState::declined);
}

void print_handler_error(PendingError error, bool from_task) {
  attach_if_running([&] {
    PyRef exception = std::move(error).make_instance();
    PyObject* cancelled = asyncio_cancelled_error();
    if (cancelled == nullptr) {
      PyErr_Clear();
    } else if (PyErr_GivenExceptionMatches(exception.get(), cancelled) != 0) {
      return;  // a cancelled awaitable is no fault of the handler
    }
    const bool leaves_loop = PyErr_GivenExceptionMatches(exception.get(), PyExc_SystemExit) != 0 ||
                             PyErr_GivenExceptionMatches(exception.get(), PyExc_KeyboardInterrupt) != 0;
    // asyncio raised it out of the loop as the task's step ended: shown there.
    if (from_task && leaves_loop) return;
    if (PyErr_GivenExceptionMatches(exception.get(), PyExc_SystemExit) != 0) {
      // PyErr_PrintEx would end the process from a worker thread.
      PyErr_SetRaisedException(exception.release());
      PyErr_WriteUnraisable(nullptr);
      return;
    }
    if (write_whole(exception.get())) return;
    PyErr_SetRaisedException(exception.release());
    PyErr_PrintEx(0);
  });
}

}  // namespace tavrin_control
