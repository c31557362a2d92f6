#include "handler_dispatch.hpp"

#include <functional>
#include <new>
#include <optional>
#include <utility>

#include <tavrin_control_client/runtime.hpp>

#include "call.hpp"
#include "guard.hpp"
#include "json_bridge.hpp"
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

// run_call_handler with its dispatch around it: a call whose loop has closed
// is dropped without making a Call.
awaitable<void> dispatch_call(CrossThreadRef handler, LoopContextPtr loop, ClosedFlag closed,
                              std::shared_ptr<cc::CallHandle> handle) {
  if (event_loop_is_open(*loop) != LoopState::open) co_return;
  HandlerCall call = invoke_call_handler(std::move(handle), handler, loop, closed);
  std::optional<PendingError> error = co_await finish(std::move(call));
  if (error) print_handler_error(std::move(*error));
}

awaitable<cc::Result<void>> run_call_bridge(SharedHandler handler, LoopContextPtr loop, ClosedFlag closed,
                                            std::shared_ptr<cc::CallHandle> handle) {
  // A reference of the dispatch's own, so that replacing the bridge meanwhile
  // does not take the handler away.
  std::optional<CrossThreadRef> own = attach_if_running([&] { return CrossThreadRef::from(handler->copy()); });
  handler.reset();
  if (!own) co_return cc::Result<void>{};  // going away: the handle is released
  co_await dispatch_call(std::move(*own), std::move(loop), std::move(closed), std::move(handle));
  co_return cc::Result<void>{};
}

cc::CallHandler make_call_bridge(SharedHandler handler, LoopContextPtr loop, ClosedFlag closed) {
  return std::make_shared<std::function<awaitable<cc::Result<void>>(std::shared_ptr<cc::CallHandle>)>>(
      [handler = std::move(handler), loop = std::move(loop),
       closed = std::move(closed)](std::shared_ptr<cc::CallHandle> handle) {
        return run_call_bridge(handler, loop, closed, std::move(handle));
      });
}

awaitable<void> dispatch_app_event(CrossThreadRef handler, LoopContextPtr loop, ClosedFlag closed,
                                   cc::SipEvent event) {
  if (event_loop_is_open(*loop) != LoopState::open) co_return;
  const std::string name = event.frame.event;
  HandlerCall call = invoke_app_event_handler(name, event.payload, handler, loop, closed);
  std::optional<PendingError> error = co_await finish(std::move(call));
  if (error) print_handler_error(std::move(*error));
}

}  // namespace

SharedHandler share_handler(PyObject* handler) {
  try {
    return std::make_shared<const CrossThreadRef>(CrossThreadRef::from(PyRef::borrow(handler)));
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
        // Under the router's lock: take a reference and start the dispatch.
        std::optional<CrossThreadRef> own = attach_if_running([&] { return CrossThreadRef::from(handler->copy()); });
        if (!own) return;  // going away: the event is dropped
        try {
          cc::runtime::spawn_detached(dispatch_app_event(std::move(*own), loop, closed, std::move(event)));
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
