#pragma once
// The future Call.next_event() returns: an asyncio.Future whose await keeps
// the event it is given until the awaiting task has read it. asyncio cancels
// a task whose future already has its result (asyncio.wait_for's time limit
// running out just as the event arrives, a task group cancelling its tasks)
// by throwing CancelledError into the task at its next step, without reading
// the result; this future's await then gives the event back to the front of
// the call's queue, where the next reader finds it.

#include <Python.h>

#include "async_method.hpp"
#include "py_ref.hpp"

namespace tavrin_control {

// A new pending event future on `loop` (attached); empty with the error set.
[[nodiscard]] PyRef make_event_future(PyObject* loop);

// Called on the loop's thread once `future` has its result from `taken`:
// when `future` is an event future with an await suspended on it, it keeps
// `taken` (with the hold on the store it carries) until that await reads the
// result, and gives it back if every such await is abandoned instead (a
// CancelledError thrown in, the awaiting coroutine closed or dropped). True
// then, with `taken` emptied; false, with `taken` as it was, otherwise.
[[nodiscard]] bool hold_until_read(PyObject* future, Taken& taken) noexcept;

}  // namespace tavrin_control
