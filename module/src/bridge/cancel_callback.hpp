#pragma once
// The done-callback on every method's future: when the future ends
// cancelled, it asks the method's task to stop. It is one small object per
// future, holding a share of the task's cancellation state; what a request
// does is the task's own business (async_method.cpp).

#include <Python.h>

#include <memory>

#include "capi/py_ref.hpp"

namespace tavrin_control::detail {

struct TaskCancel;

// The future has ended (its loop's thread, attached): a cancelled one asks
// the task to stop. False with the Python error set.
[[nodiscard]] bool on_future_done(const std::shared_ptr<TaskCancel>& cancel, PyObject* future);

// A new done-callback holding a share of `cancel`; empty with the Python
// error set.
[[nodiscard]] PyRef make_cancel_callback(std::shared_ptr<TaskCancel> cancel);

}  // namespace tavrin_control::detail
