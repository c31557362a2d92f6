#include "handler_dispatch.hpp"

#include <functional>
#include <new>
#include <optional>
#include <utility>

#include <tavrin_control_client/runtime.hpp>

#include "call.hpp"
#include "guard.hpp"
#include "json_bridge.hpp"
#include "on_blocking_pool.hpp"
#include "types.hpp"

namespace tavrin_control {

namespace cc = tavrin_control_client;
template <class T>
using awaitable = boost::asio::awaitable<T>;

namespace {

ProcessObject name_is_closed{&make_interned, "is_closed"};
ProcessObject name_await{&make_interned, "__await__"};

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

// The pool a handler is called on (see Handler::coroutine).
Pool pool_for(const Handler& handler) { return handler.coroutine ? Pool::brief : Pool::blocking; }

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
// text, a write to sys.stderr), so it goes to the pool as well.
awaitable<void> finish_dispatch(std::optional<HandlerCall> call) {
  if (!call) co_return;  // the pool job ended by a C++ exception
  std::optional<PendingError> error = co_await finish(std::move(*call));
  if (!error) co_return;
  auto shared = std::make_shared<PendingError>(std::move(*error));
  cc::runtime::run_blocking([shared = std::move(shared)] { print_handler_error(std::move(*shared)); });
}

// run_call_handler with its dispatch around it: a call whose loop has closed
// is dropped without making a Call. The loop check and the handler call run
// on the handler's pool, never on a worker thread (on_blocking_pool.hpp).
awaitable<void> dispatch_call(SharedHandler handler, LoopContextPtr loop, ClosedFlag closed,
                              std::shared_ptr<cc::CallHandle> handle) {
  const Pool pool = pool_for(*handler);
  std::optional<HandlerCall> call = co_await on_blocking_pool(
      [handler = std::move(handler), loop = std::move(loop), closed = std::move(closed),
       handle = std::move(handle)]() mutable -> HandlerCall {
        if (event_loop_is_open(*loop) != LoopState::open) return Declined{};
        return invoke_call_handler(std::move(handle), handler->function, loop, closed);
      },
      pool);
  co_await finish_dispatch(std::move(call));
}

awaitable<cc::Result<void>> run_call_bridge(SharedHandler handler, LoopContextPtr loop, ClosedFlag closed,
                                            std::shared_ptr<cc::CallHandle> handle) {
  // The dispatch holds a share of the handler of its own, so that replacing
  // the bridge meanwhile does not take the handler away. Once the
  // interpreter is going away nothing is called and the handle is released.
  if (interpreter_going_away()) co_return cc::Result<void>{};
  co_await dispatch_call(std::move(handler), std::move(loop), std::move(closed), std::move(handle));
  co_return cc::Result<void>{};
}

cc::CallHandler make_call_bridge(SharedHandler handler, LoopContextPtr loop, ClosedFlag closed) {
  return std::make_shared<std::function<awaitable<cc::Result<void>>(std::shared_ptr<cc::CallHandle>)>>(
      [handler = std::move(handler), loop = std::move(loop),
       closed = std::move(closed)](std::shared_ptr<cc::CallHandle> handle) {
        return run_call_bridge(handler, loop, closed, std::move(handle));
      });
}

// As dispatch_call, for one application event.
awaitable<void> dispatch_app_event(SharedHandler handler, LoopContextPtr loop, ClosedFlag closed,
                                   cc::SipEvent event) {
  const Pool pool = pool_for(*handler);
  std::optional<HandlerCall> call = co_await on_blocking_pool(
      [handler = std::move(handler), loop = std::move(loop), closed = std::move(closed),
       event = std::move(event)]() -> HandlerCall {
        if (event_loop_is_open(*loop) != LoopState::open) return Declined{};
        const std::string name = event.frame.event;
        return invoke_app_event_handler(name, event.payload, handler->function, loop, closed);
      },
      pool);
  co_await finish_dispatch(std::move(call));
}

}  // namespace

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

cc::CallHandler client_call_bridge(SharedHandler handler, LoopContextPtr loop, ClosedFlag closed) {
  return make_call_bridge(std::move(handler), std::move(loop), std::move(closed));
}

cc::CallHandler server_call_bridge(SharedHandler handler, LoopContextPtr loop, ClosedFlag closed) {
  return make_call_bridge(std::move(handler), std::move(loop), std::move(closed));
}

cc::AppEventHandler app_event_bridge(SharedHandler handler, LoopContextPtr loop, ClosedFlag closed) {
  return std::make_shared<std::function<void(cc::SipEvent)>>(
      [handler = std::move(handler), loop = std::move(loop), closed = std::move(closed)](cc::SipEvent event) {
        // On the session's reader, under the router's lock: this only starts
        // the dispatch with shares of its own, and does not attach to the
        // interpreter, whose lock a handler's thread may hold for a while.
        if (interpreter_going_away()) return;  // the event is dropped
        try {
          cc::runtime::spawn_detached(dispatch_app_event(handler, loop, closed, std::move(event)));
        } catch (...) {
          // No task could be started: the event is dropped.
        }
      });
}

LoopState event_loop_is_open(const LoopContext& loop) {
  std::optional<LoopState> state = attach_if_running([&] {
    PyObject* name = name_is_closed.get();
    PyRef closed = name ? PyRef::steal(PyObject_CallMethodNoArgs(loop.loop(), name)) : PyRef();
    if (!closed) {
      PyErr_Clear();
      return LoopState::not_open;
    }
    if (closed.get() == Py_False) return LoopState::open;
    return LoopState::not_open;
  });
  return state.value_or(LoopState::declined);
}

HandlerCall call_handler(PyObject* handler, PyObject* args, const LoopContextPtr& loop, const ClosedFlag& closed) {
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
  PyRef wrapper = make_unless_closed(result.get(), closed);
  if (!wrapper) return raised();
  std::optional<LoopTaskFuture> scheduled = schedule_on_loop(*loop, wrapper.get());
  if (!scheduled) return raised();
  return std::move(*scheduled);
}

HandlerCall invoke_call_handler(std::shared_ptr<cc::CallHandle> handle, const CrossThreadRef& handler,
                                const LoopContextPtr& loop, const ClosedFlag& closed) {
  std::optional<HandlerCall> call = attach_if_running([&]() -> HandlerCall {
    PyRef object = make_call(std::move(handle));
    if (!object) return raised();
    PyRef args = PyRef::steal(PyTuple_Pack(1, object.get()));
    if (!args) return raised();
    return call_handler(handler.get(), args.get(), loop, closed);
  });
  if (!call) return Declined{};
  return std::move(*call);
}

HandlerCall invoke_app_event_handler(const std::string& name, const cc::Value& payload, const CrossThreadRef& handler,
                                     const LoopContextPtr& loop, const ClosedFlag& closed) {
  std::optional<HandlerCall> call = attach_if_running([&]() -> HandlerCall {
    PyRef value = value_to_py(payload);
    if (!value) return raised();
    PyRef text = py_str(name);
    if (!text) return raised();
    PyRef args = PyRef::steal(PyTuple_Pack(2, text.get(), value.get()));
    if (!args) return raised();
    return call_handler(handler.get(), args.get(), loop, closed);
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
    PyErr_SetRaisedException(exception.release());
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
      // PyErr_PrintEx would end the process from a worker thread.
      PyErr_WriteUnraisable(nullptr);
      return;
    }
    PyErr_PrintEx(0);
  });
}

}  // namespace tavrin_control
