#pragma once
// The future Call.next_event() returns: an asyncio.Future whose await is
// what reads the event. asyncio cancels a task whose future already has its
// result (asyncio.wait_for's time limit running out just as the event
// arrives, a task group cancelling its tasks) by throwing CancelledError into
// the task at its next step, without reading the result. So while an await is
// suspended on this future, an event that arrives is kept back, and the
// future is not done yet: the await wakes, and the event becomes the future's
// result only when the await reads it. An await that ends without reading it
// gives the event back to the front of the call's queue and cancels the
// future, so that whoever looks at the future later finds no event in it:
// each event reaches the application once. The last await to end without
// reading cancels the future also when no event had come yet, so that it
// takes none for nobody.
//
// The awaits are suspended on a plain future of the same loop (the signal),
// which completes when there is something to read or the future is done.

#include <Python.h>

#include "bridge/async_method.hpp"
#include "capi/py_ref.hpp"

namespace tavrin_control {

// A new pending event future on `loop` (attached); empty with the error set.
[[nodiscard]] PyRef make_event_future(PyObject* loop);

// Hands an event future (pending, attached) the done-callback that stops its
// native task, which it then runs as soon as it is cancelled, instead of on
// the loop's next turn; nothing for any other future.
void stop_on_cancel(PyObject* future, PyObject* callback) noexcept;

// Called on the loop's thread in place of setting `value`, made from `taken`,
// as the result of `future` (not done): when `future` is an event future with
// an await suspended on it and `taken` holds an event, the future keeps
// `value` and `taken` (with the hold on the store it carries) back and wakes
// the awaits; the first to resume reads it, and if each of them ends without
// reading it, it goes back. 1 then, with `taken` emptied; 0, with `taken` as it
// was, when the caller is to set the result as usual; -1 with the error set.
[[nodiscard]] int defer_until_read(PyObject* future, PyObject* value, Taken& taken) noexcept;

// A new event future of `loop`, the running loop of this thread (attached),
// that keeps `value` (made from `taken`, or None for the end with nothing
// taken) for its first await, which reads it at once, without suspending.
// When no await has read it by the loop's next turn, it becomes the future's
// result then, as a delivery on that turn would have made it; a future
// cancelled or dropped before gives it back to the front of the call's
// queue, and so does a loop closed before that turn. `taken` is emptied. On
// failure empty with the error set and `taken` as it was.
[[nodiscard]] PyRef event_future_keeping(PyObject* loop, PyObject* value, Taken& taken);

}  // namespace tavrin_control
