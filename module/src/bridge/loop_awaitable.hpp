#pragma once
// A Python awaitable run as an asyncio task on a captured loop, seen from
// native code as a future: the task is scheduled from any attached thread
// with the loop's thread-safe scheduling call, inside the captured context,
// and its end (result, exception or cancellation) comes back as a value
// that a native coroutine awaits without holding a worker thread.

#include <Python.h>

#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/sync/oneshot.hpp>

#include "bridge/control_error_py.hpp"
#include "bridge/task_context.hpp"

namespace tavrin_control {

// How the task ended: its result, or its exception (asyncio.CancelledError
// when it was cancelled).
using LoopTaskOutcome = std::expected<CrossThreadRef, PendingError>;

class LoopTaskFuture {
 public:
  explicit LoopTaskFuture(tavrin_control_client::OneshotReceiver<LoopTaskOutcome> receiver) noexcept
      : receiver_(std::move(receiver)) {}

  // The task's end; nullopt when the loop dropped the task without running it
  // to its end (the loop closed first).
  boost::asio::awaitable<std::optional<LoopTaskOutcome>> wait() { return receiver_.recv(); }

 private:
  tavrin_control_client::OneshotReceiver<LoopTaskOutcome> receiver_;
};

// Attached threads only. Hands `awaitable` to the context's loop, where it
// becomes a task (asyncio.ensure_future) in a copy of the context's
// contextvars context: from another thread through the loop's thread-safe
// scheduling call; `on_loop_thread`, called inside one of that loop's
// callbacks, at once. Empty with the Python error set when it cannot be
// scheduled (the loop is closed, for one).
[[nodiscard]] std::optional<LoopTaskFuture> schedule_on_loop(const TaskContext& context, PyObject* awaitable,
                                                             bool on_loop_thread = false);

}  // namespace tavrin_control
