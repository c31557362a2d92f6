#include "bridge/handler_dispatch.hpp"

#include <functional>
#include <new>
#include <optional>
#include <utility>

#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/runtime/serial_jobs.hpp>
#include <tavrin_control_client/sync/oneshot.hpp>

#include "bridge/async_method.hpp"
#include "bridge/guard.hpp"
#include "capi/json_bridge.hpp"
#include "types/call.hpp"
#include "types/types.hpp"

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

PyObject* make_cancelled_error(const void*) {
  PyRef asyncio = py_import("asyncio");
  if (!asyncio) return nullptr;
  return PyObject_GetAttrString(asyncio.get(), "CancelledError");
}

ProcessObject cancelled_error{&make_cancelled_error, nullptr};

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

// Waits for what a handler call gave: an error, nothing, or the end of the
// awaitable it returned. nullopt: the dispatch ends without an error.
awaitable<std::optional<PendingError>> finish(HandlerCall call) {
  if (auto* error = std::get_if<PendingError>(&call)) co_return std::move(*error);
  auto* future = std::get_if<LoopTaskFuture>(&call);
  if (future == nullptr) co_return std::nullopt;  // declined or no awaitable
  std::optional<LoopTaskOutcome> outcome = co_await future->wait();
  // Its result is released (deferred: this thread is not attached).
  if (!outcome || outcome->has_value()) co_return std::nullopt;
  co_return std::move(outcome->error());
}

// The end of a dispatch: waits for the handler's awaitable, if any, and
// prints what it raised. Printing runs Python code too (the exception's
// text, a write to sys.stderr), so it runs off the worker threads, on the
// thread that reports errors one at a time: never behind plain handlers
// that hold the blocking pool, and a stderr that blocks holds up only the
// reports behind it.
awaitable<void> finish_dispatch(std::optional<HandlerCall> call) {
  if (!call) co_return;  // the pool job ended by a C++ exception
  std::optional<PendingError> error = co_await finish(std::move(*call));
  if (!error) co_return;
  auto shared = std::make_shared<PendingError>(std::move(*error));
  cc::runtime::run_report([shared = std::move(shared)] { print_handler_error(std::move(*shared)); });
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
  HandlerQueue(LoopJobs on_loop, std::shared_ptr<cc::runtime::SerialJobs> to_blocking_pool,
               std::shared_ptr<cc::runtime::SerialJobs> off_loop) noexcept
      : on_loop_(std::move(on_loop)), to_blocking_pool_(std::move(to_blocking_pool)), off_loop_(std::move(off_loop)) {}

  // Any thread, the router's reader under its lock included: takes no lock
  // of the router's, runs no Python and starts no thread of the blocking
  // pool (which may take a while, or run the job on the calling thread when
  // no thread can be had).
  void hand_over(bool coroutine, std::function<void(RunsOn)> job) {
    if (!coroutine) {
      to_blocking_pool_->run([job = std::move(job)]() mutable {
        cc::runtime::run_blocking([job = std::move(job)] { job(RunsOn::pool); });
      });
      return;
    }
    if (on_loop_) {
      LoopJob on_loop = [job] { job(RunsOn::loop_thread); };
      if (on_loop_(on_loop)) return;
    }
    off_loop_->run([job = std::move(job)] { job(RunsOn::pool); });
  }

 private:
  const LoopJobs on_loop_;
  // Plain handlers' jobs, handed to the blocking pool one after another in
  // the order they came, from the brief pool.
  const std::shared_ptr<cc::runtime::SerialJobs> to_blocking_pool_;
  const std::shared_ptr<cc::runtime::SerialJobs> off_loop_;
};

namespace {

// Hands one handler call over to `queue`; what it gives comes to the
// receiver, which learns of a job that never ran (dropped with its closed
// loop, or ended by a C++ exception) as nullopt. `call` takes where it runs.
template <class F>
Handed hand_over(HandlerQueue& queue, const Handler& handler, F call) {
  auto [sender, receiver] = cc::make_oneshot<HandlerCall>();
  // The job is copied into the queue's wrappers: it goes by a share.
  auto work = std::make_shared<std::pair<F, cc::OneshotSender<HandlerCall>>>(std::move(call), std::move(sender));
  queue.hand_over(handler.coroutine, [work = std::move(work)](RunsOn runs_on) {
    (void)std::move(work->second).send(work->first(runs_on));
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

// The job of one call: a call whose loop has closed is dropped without
// making a Call; else handler(Call(handle)).
auto call_job(SharedHandler handler, LoopContextPtr loop, ClosedFlag closed, std::shared_ptr<cc::CallHandle> handle) {
  return [handler = std::move(handler), loop = std::move(loop), closed = std::move(closed),
          handle = std::move(handle)](RunsOn runs_on) mutable -> HandlerCall {
    if (event_loop_is_open(*loop) != LoopState::open) return Declined{};
    return invoke_call_handler(std::move(handle), handler->function, loop, closed, runs_on);
  };
}

// The job of one application event, as call_job.
auto event_job(SharedHandler handler, LoopContextPtr loop, ClosedFlag closed, cc::SipEvent event) {
  return [handler = std::move(handler), loop = std::move(loop), closed = std::move(closed),
          event = std::move(event)](RunsOn runs_on) -> HandlerCall {
    if (event_loop_is_open(*loop) != LoopState::open) return Declined{};
    const std::string name = event.frame.event;
    return invoke_app_event_handler(name, event.payload, handler->function, loop, closed, runs_on);
  };
}

// The call bridge, called by the router as it delivers the call: it hands
// the call's job over at once, so that the queue gets calls and events in
// the order they came, and returns the wait for its end. Each job holds a
// share of the handler of its own, so that replacing the bridge meanwhile
// does not take the handler away. Once the interpreter is going away nothing
// is called and the handle is released.
cc::CallHandler make_call_bridge(SharedHandler handler, LoopContextPtr loop, ClosedFlag closed,
                                 HandlerQueuePtr queue) {
  return std::make_shared<std::function<awaitable<cc::Result<void>>(std::shared_ptr<cc::CallHandle>)>>(
      [handler = std::move(handler), loop = std::move(loop), closed = std::move(closed),
       queue = std::move(queue)](std::shared_ptr<cc::CallHandle> handle) {
        std::optional<Handed> handed;
        if (!interpreter_going_away()) {
          handed.emplace(hand_over(*queue, *handler, call_job(handler, loop, closed, std::move(handle))));
        }
        return finish_call(std::move(handed));
      });
}

}  // namespace

HandlerQueuePtr make_handler_queue(const LoopContext& loop) {
  try {
    return std::make_shared<HandlerQueue>(loop_jobs(loop.loop()), cc::runtime::SerialJobs::make(),
                                          cc::runtime::SerialJobs::make());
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
  return make_call_bridge(std::move(handler), std::move(loop), std::move(closed), std::move(queue));
}

cc::CallHandler server_call_bridge(SharedHandler handler, LoopContextPtr loop, ClosedFlag closed,
                                   HandlerQueuePtr queue) {
  return make_call_bridge(std::move(handler), std::move(loop), std::move(closed), std::move(queue));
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
        if (interpreter_going_away()) return;  // the event is dropped
        try {
          Handed handed = hand_over(*queue, *handler, event_job(handler, loop, closed, std::move(event)));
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

HandlerCall call_handler(PyObject* handler, PyObject* args, const LoopContextPtr& loop, const ClosedFlag& closed,
                         RunsOn runs_on) {
  if (closed && closed->load()) return NoAwaitable{};
  PyRef result;
  {
    // A synchronous handler's asynchronous method calls bind their futures
    // to the captured loop.
    TaskContextScope scope(loop);
    result = PyRef::steal(PyObject_Call(handler, args, nullptr));
  }
  if (!result) return raised();
  PyObject* await = name_await.get();
  if (await == nullptr) return raised();
  const int awaitable = PyObject_HasAttrWithError(result.get(), await);
  if (awaitable < 0) return raised();
  if (awaitable == 0) return NoAwaitable{};
  // A plain handler may block for long: once the owner is closed, or the
  // loop has closed, what it returns will never run, and is closed here
  // rather than handed to a loop that would refuse it with a traceback.
  if ((closed && closed->load()) || loop_state(*loop) != LoopState::open) {
    close_unrun(result.get());
    return NoAwaitable{};
  }
  PyRef wrapper = make_unless_closed(result.get(), closed);
  if (!wrapper) return raised();
  std::optional<LoopTaskFuture> scheduled = schedule_on_loop(*loop, wrapper.get(), runs_on == RunsOn::loop_thread);
  if (!scheduled) {
    HandlerCall error = raised();
    // The loop closed since the check: the refusal is no fault to show.
    if (loop_state(*loop) == LoopState::open) return error;
    close_unrun(result.get());
    return NoAwaitable{};
  }
  return std::move(*scheduled);
}

HandlerCall invoke_call_handler(std::shared_ptr<cc::CallHandle> handle, const CrossThreadRef& handler,
                                const LoopContextPtr& loop, const ClosedFlag& closed, RunsOn runs_on) {
  std::optional<HandlerCall> call = attach_if_running([&]() -> HandlerCall {
    PyRef object = make_call(std::move(handle));
    if (!object) return raised();
    PyRef args = PyRef::steal(PyTuple_Pack(1, object.get()));
    if (!args) return raised();
    return call_handler(handler.get(), args.get(), loop, closed, runs_on);
  });
  if (!call) return Declined{};
  return std::move(*call);
}

HandlerCall invoke_app_event_handler(const std::string& name, const cc::Value& payload, const CrossThreadRef& handler,
                                     const LoopContextPtr& loop, const ClosedFlag& closed, RunsOn runs_on) {
  std::optional<HandlerCall> call = attach_if_running([&]() -> HandlerCall {
    PyRef value = value_to_py(payload);
    if (!value) return raised();
    PyRef text = py_str(name);
    if (!text) return raised();
    PyRef args = PyRef::steal(PyTuple_Pack(2, text.get(), value.get()));
    if (!args) return raised();
    return call_handler(handler.get(), args.get(), loop, closed, runs_on);
  });
  if (!call) return Declined{};
  return std::move(*call);
}

void print_handler_error(PendingError error) {
  attach_if_running([&] {
    PyRef exception = std::move(error).make_instance();
    PyObject* cancelled = cancelled_error.get();
    if (cancelled == nullptr) {
      PyErr_Clear();
    } else if (PyErr_GivenExceptionMatches(exception.get(), cancelled) != 0) {
      return;  // a cancelled awaitable is no fault of the handler
    }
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
