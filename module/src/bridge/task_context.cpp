#include "bridge/task_context.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "capi/process_object.hpp"

namespace tavrin_control {

namespace {

// References dropped on threads that were not attached, released by the next
// attached thread of the bridge that calls release_deferred.
struct DeferredReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> pending{false};
};

DeferredReleases& deferred() {
  // Never destroyed: worker threads may still queue references at exit.
  static auto* queue = new DeferredReleases;
  return *queue;
}

thread_local TaskContextPtr current_context;

PyObject* make_get_running_loop(const void*) {
  PyRef asyncio = py_import("asyncio");
  if (!asyncio) return nullptr;
  return PyObject_GetAttrString(asyncio.get(), "get_running_loop");
}

ProcessObject get_running_loop{&make_get_running_loop, nullptr};

}  // namespace

PyRef running_loop() {
  PyObject* get_loop = get_running_loop.get();
  return get_loop != nullptr ? PyRef::steal(PyObject_CallNoArgs(get_loop)) : PyRef{};
}

void release_from_any_thread(PyObject* object) noexcept {
  if (object == nullptr) return;
  if (PyThreadState_GetUnchecked() != nullptr) {
    Py_DECREF(object);
    return;
  }
  DeferredReleases& queue = deferred();
  std::lock_guard lock(queue.mutex);
  try {
    queue.objects.push_back(object);
  } catch (const std::bad_alloc&) {
    // Out of memory: the reference is kept (a leak) rather than dropped unattached.
    return;
  }
  queue.pending.store(true, std::memory_order_release);
}

void release_deferred() noexcept {
  DeferredReleases& queue = deferred();
  if (!queue.pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(queue.mutex);
    objects.swap(queue.objects);
    queue.pending.store(false, std::memory_order_relaxed);
  }
  // Outside the lock: a release can run finalisers that queue or release more.
  for (PyObject* object : objects) Py_DECREF(object);
}

TaskContextPtr find_task_context() {
  if (const TaskContextPtr& installed = current_task_context()) return installed;
  PyRef loop = running_loop();
  if (!loop) return nullptr;
  PyRef context = PyRef::steal(PyContext_CopyCurrent());
  if (!context) return nullptr;
  try {
    return std::make_shared<const TaskContext>(std::move(loop), std::move(context));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

const TaskContextPtr& current_task_context() noexcept { return current_context; }

TaskContextScope::TaskContextScope(TaskContextPtr context) noexcept
    : previous_(std::exchange(current_context, std::move(context))) {}

TaskContextScope::~TaskContextScope() { current_context = std::move(previous_); }

}  // namespace tavrin_control
