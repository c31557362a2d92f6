#pragma once
// UnlessClosed: the wrapper in which a handler's awaitable reaches the event
// loop, so that a close() on the loop's thread that lands before the task
// starts still wins.

#include <Python.h>

#include <atomic>
#include <memory>

#include "capi/py_ref.hpp"

namespace tavrin_control {

// The owner's closed flag: set by close(), cleared when run() or serve()
// starts; shared with every bridge and wrapper of that owner.
using ClosedFlag = std::shared_ptr<std::atomic<bool>>;

// UnlessClosed(wrapped, closed). Attached threads only; empty with the
// Python error set on failure.
[[nodiscard]] PyRef make_unless_closed(PyObject* wrapped, ClosedFlag closed);

// The type (made on first use; never added to the module). Borrowed, nullptr
// with the Python error set.
[[nodiscard]] PyObject* unless_closed_type();

}  // namespace tavrin_control
