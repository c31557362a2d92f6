#pragma once
// The event loop and contextvars context that an asynchronous method's task
// carries, references to Python objects that may be dropped on any thread,
// and the thread-local "current task context" that handler dispatch installs
// while it runs a synchronous handler on a worker thread.

#include <Python.h>

#include <memory>
#include <utility>

#include "capi/py_ref.hpp"

namespace tavrin_control {

// Drops one strong reference now when the calling thread is attached to the
// interpreter, and otherwise queues it until the bridge next attaches (it is
// then released by release_deferred). Steals the reference; nullptr is fine.
void release_from_any_thread(PyObject* object) noexcept;

// Releases every queued reference. Attached threads only; cheap when the queue
// is empty.
void release_deferred() noexcept;

// An owned strong reference that, unlike PyRef, may be moved between and
// destroyed on any thread: a drop on a thread that is not attached is queued
// (release_from_any_thread). Reading it (get, to_py) needs an attached thread.
class CrossThreadRef {
 public:
  constexpr CrossThreadRef() noexcept = default;
  CrossThreadRef(const CrossThreadRef&) = delete;
  CrossThreadRef& operator=(const CrossThreadRef&) = delete;
  CrossThreadRef(CrossThreadRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  CrossThreadRef& operator=(CrossThreadRef&& other) noexcept {
    if (this != &other) release_from_any_thread(std::exchange(object_, std::exchange(other.object_, nullptr)));
    return *this;
  }
  ~CrossThreadRef() { release_from_any_thread(object_); }

  // Takes over a new reference (nullptr allowed).
  [[nodiscard]] static CrossThreadRef steal(PyObject* object) noexcept { return CrossThreadRef(object); }
  [[nodiscard]] static CrossThreadRef from(PyRef ref) noexcept { return CrossThreadRef(ref.release()); }

  [[nodiscard]] PyObject* get() const noexcept { return object_; }
  // A PyRef to the same object (attached threads only).
  [[nodiscard]] PyRef copy() const noexcept { return PyRef::borrow(object_); }
  // Gives the reference to a PyRef (attached threads only).
  [[nodiscard]] PyRef take() noexcept { return PyRef::steal(std::exchange(object_, nullptr)); }
  // Drops the reference at once (attached threads only).
  void reset() noexcept { Py_CLEAR(object_); }
  // Gives the reference up without releasing it: for objects that must never
  // be touched again because the interpreter is finalising.
  void abandon() noexcept { object_ = nullptr; }

  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit CrossThreadRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// The loop a task's future belongs to and the context in which Python code
// started on its behalf runs. Shared by every part of the task and by what it
// spawns; immutable once made.
class TaskContext {
 public:
  TaskContext(PyRef loop, PyRef context) noexcept
      : loop_(CrossThreadRef::from(std::move(loop))), context_(CrossThreadRef::from(std::move(context))) {}

  // Borrowed; valid while the TaskContext lives (attached threads only).
  [[nodiscard]] PyObject* loop() const noexcept { return loop_.get(); }
  [[nodiscard]] PyObject* context() const noexcept { return context_.get(); }

 private:
  CrossThreadRef loop_;
  CrossThreadRef context_;
};

using TaskContextPtr = std::shared_ptr<const TaskContext>;

// asyncio.get_running_loop() on the calling thread (attached): the running
// loop, or empty with asyncio's RuntimeError set when none runs there.
[[nodiscard]] PyRef running_loop();

// The task context of the calling thread: the one a TaskContextScope
// installed, else the running loop (asyncio.get_running_loop()) with a copy of
// the current context. Attached threads only. nullptr with the Python error
// set, asyncio's RuntimeError when no loop is running.
[[nodiscard]] TaskContextPtr find_task_context();

// The context installed on this thread by the innermost TaskContextScope, or
// nullptr.
[[nodiscard]] const TaskContextPtr& current_task_context() noexcept;

// Installs a task context as this thread's current one for the scope's
// lifetime (nests; restores the previous one). Handler dispatch holds one
// around a synchronous handler, so that asynchronous methods the handler
// calls bind their futures to the captured loop.
class TaskContextScope {
 public:
  explicit TaskContextScope(TaskContextPtr context) noexcept;
  ~TaskContextScope();
  TaskContextScope(const TaskContextScope&) = delete;
  TaskContextScope& operator=(const TaskContextScope&) = delete;

 private:
  TaskContextPtr previous_;
};

}  // namespace tavrin_control
