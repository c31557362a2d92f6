#pragma once
// The mark of an event loop that is shutting down: set once a handler's task
// on it is cancelled from outside (asyncio.run() and the like cancel every
// task of a loop whose main task is done, and then close it), cleared when
// run() or serve() is called on that loop again. A loop so marked gets no
// new handler call and starts no handler coroutine that had not started.

#include <Python.h>

#include <atomic>
#include <memory>

namespace tavrin_control {

using LoopStopping = std::shared_ptr<std::atomic<bool>>;

// Attached threads only: the mark of `loop`, one per loop for as long as the
// loop lives (a loop that cannot be referred to weakly gets one of its own
// at each call). nullptr with the Python error set on failure.
[[nodiscard]] LoopStopping loop_stopping_mark(PyObject* loop);

// Whether `mark` is set; an empty mark never is.
[[nodiscard]] inline bool is_stopping(const LoopStopping& mark) noexcept {
  return mark && mark->load(std::memory_order_acquire);
}

}  // namespace tavrin_control
