#pragma once
// The task bodies of the verb methods, by result kind. Each takes the
// native operation (not started yet) by value, awaits it on the runtime and
// turns its outcome into the method's result; a ClientError is raised as
// ControlError by the frame.

#include <memory>
#include <utility>

#include <tavrin_control_client/call_handle.hpp>
#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/json.hpp>

#include "bridge/async_method.hpp"
#include "bridge/json_bridge.hpp"
#include "types/call.hpp"

namespace tavrin_control {

using CallHandlePtr = std::shared_ptr<tavrin_control_client::CallHandle>;

// A share of the call's handle for the task; the method descriptor makes
// sure that `self` is a Call.
[[nodiscard]] inline CallHandlePtr call_handle_share(PyObject* self) {
  const CallHandlePtr* handle = call_handle_of(self);
  return handle != nullptr ? *handle : nullptr;
}

// Verbs without a result: the empty tuple.
inline awaitable<Outcome<NoResult>> no_result_body(awaitable<tavrin_control_client::Result<void>> operation) {
  tavrin_control_client::Result<void> sent = co_await std::move(operation);
  if (!sent) co_return failure(std::move(sent.error()));
  co_return NoResult{};
}

// Verbs whose value is a JSON value made from the reply. It becomes a
// Python object where it is delivered, so the worker never waits for the
// interpreter.
template <class T, class ToValue>
awaitable<Outcome<tavrin_control_client::Value>> value_body(awaitable<tavrin_control_client::Result<T>> operation,
                                                            ToValue to_value) {
  tavrin_control_client::Result<T> sent = co_await std::move(operation);
  if (!sent) co_return failure(std::move(sent.error()));
  co_return to_value(*sent);
}

// Verbs that yield the reply's result as it came, made a Python object where
// it is delivered.
inline awaitable<Outcome<tavrin_control_client::Value>> reply_result_body(
    awaitable<tavrin_control_client::Result<tavrin_control_client::Value>> operation) {
  tavrin_control_client::Result<tavrin_control_client::Value> sent = co_await std::move(operation);
  if (!sent) co_return failure(std::move(sent.error()));
  co_return std::move(*sent);
}

template <class Operation>
[[nodiscard]] PyObject* start_no_result(Operation&& operation) {
  return start_async_method([&] { return no_result_body(operation()); });
}

template <class Operation>
[[nodiscard]] PyObject* start_reply_result(Operation&& operation) {
  return start_async_method([&] { return reply_result_body(operation()); });
}

}  // namespace tavrin_control
