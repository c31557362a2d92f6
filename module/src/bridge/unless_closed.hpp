#pragma once
// UnlessClosed: the coroutine in which a handler's awaitable runs as an
// asyncio task, so that a close() on the loop's thread that lands before the
// task starts still wins, a loop that shuts down first never starts it, and
// a task that never started is dropped quietly.

#include <Python.h>

#include <atomic>
#include <memory>

#include "bridge/loop_stopping.hpp"
#include "capi/py_ref.hpp"

namespace tavrin_control {

// The owner's closed flag: set by close(), cleared when run() starts; shared
// with every bridge and wrapper of that owner. An empty flag is never set.
using ClosedFlag = std::shared_ptr<std::atomic<bool>>;

// UnlessClosed(wrapped, closed, stopping): runs `wrapped` unless, when the
// task starts, `closed` or `stopping` is set. Attached threads only; empty
// with the Python error set on failure.
[[nodiscard]] PyRef make_unless_closed(PyObject* wrapped, ClosedFlag closed, LoopStopping stopping);

// The task that runs `wrapper` was made (attached, on the loop's thread):
// until it first steps, the task is quiet when it is destroyed pending (its
// loop closed first). Anything that is no UnlessClosed is left alone; leaves
// no error set.
void unless_closed_task_made(PyObject* wrapper, PyObject* task) noexcept;

// Whether a task has stepped `wrapper` (false for anything else).
[[nodiscard]] bool unless_closed_started(PyObject* wrapper) noexcept;

// asyncio.CancelledError (looked up on first use). Borrowed, nullptr with
// the Python error set.
[[nodiscard]] PyObject* asyncio_cancelled_error();

// The type (made on first use; never added to the module). Borrowed, nullptr
// with the Python error set.
[[nodiscard]] PyObject* unless_closed_type();

}  // namespace tavrin_control
