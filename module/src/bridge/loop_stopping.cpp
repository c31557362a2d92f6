#include "bridge/loop_stopping.hpp"

#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "capi/py_ref.hpp"

namespace tavrin_control {

namespace {

// The marks by loop, each entry removed by a weak reference's callback when
// its loop goes, so that a later loop at the same address gets a fresh one.
struct StoppingMarks {
  std::mutex mutex;
  std::unordered_map<PyObject*, std::pair<LoopStopping, PyObject*>> by_loop;  // mark, weak reference
};

StoppingMarks& stopping_marks() {
  static auto* all = new StoppingMarks;  // never destroyed: weak callbacks may run at exit
  return *all;
}

PyObject* forget_stopping_loop(PyObject*, PyObject* weak) {
  PyObject* dropped = nullptr;
  {
    std::lock_guard lock(stopping_marks().mutex);
    for (auto it = stopping_marks().by_loop.begin(); it != stopping_marks().by_loop.end(); ++it) {
      if (it->second.second == weak) {
        dropped = it->second.second;
        stopping_marks().by_loop.erase(it);
        break;
      }
    }
  }
  Py_XDECREF(dropped);
  Py_RETURN_NONE;
}

PyMethodDef forget_stopping_loop_def = {"_forget_stopping_loop", forget_stopping_loop, METH_O, nullptr};

}  // namespace

LoopStopping loop_stopping_mark(PyObject* loop) {
  {
    std::lock_guard lock(stopping_marks().mutex);
    if (auto it = stopping_marks().by_loop.find(loop); it != stopping_marks().by_loop.end()) return it->second.first;
  }
  LoopStopping mark;
  try {
    mark = std::make_shared<std::atomic<bool>>(false);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
  static PyObject* forget = PyCFunction_New(&forget_stopping_loop_def, nullptr);  // kept for the process
  PyObject* weak = forget != nullptr ? PyWeakref_NewRef(loop, forget) : nullptr;
  if (weak == nullptr) {
    // Not kept by loop: a later loop at the same address must not find it.
    PyErr_Clear();
    return mark;
  }
  try {
    std::lock_guard lock(stopping_marks().mutex);
    auto [it, added] = stopping_marks().by_loop.emplace(loop, std::pair<LoopStopping, PyObject*>{mark, weak});
    if (added) return mark;
    mark = it->second.first;  // made meanwhile by another thread
  } catch (const std::bad_alloc&) {
  }
  Py_DECREF(weak);
  return mark;
}

}  // namespace tavrin_control
