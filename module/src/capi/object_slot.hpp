#pragma once
// A slot holding one optional Python object (a registered handler, a cached
// local address) that attached threads read and replace. It locks with
// PyMutex, which detaches a thread while it waits, and drops a replaced
// reference only after unlocking: a finaliser run by that release may take
// the slot again, or wait for another attached thread, without deadlock.
// Never hold a lock of the control library while using it from an attached
// thread the other way round: native workers attach while holding theirs.

#include <Python.h>

#include "capi/py_ref.hpp"

namespace tavrin_control {

class ObjectSlot {
 public:
  ObjectSlot() = default;
  ObjectSlot(const ObjectSlot&) = delete;
  ObjectSlot& operator=(const ObjectSlot&) = delete;
  ~ObjectSlot() { Py_XDECREF(object_); }

  // A new reference to the object held, or an empty PyRef when none is.
  [[nodiscard]] PyRef get() {
    PyMutex_Lock(&mutex_);
    PyRef held = PyRef::borrow(object_);
    PyMutex_Unlock(&mutex_);
    return held;
  }
  // Holds `object` (a new reference is taken; nullptr empties the slot) and
  // releases what was held before, outside the lock.
  void set(PyObject* object) { replace(PyRef::borrow(object)).reset(); }
  // Holds `object` and gives back what was held before.
  [[nodiscard]] PyRef replace(PyRef object) {
    PyMutex_Lock(&mutex_);
    PyObject* earlier = object_;
    object_ = object.release();
    PyMutex_Unlock(&mutex_);
    return PyRef::steal(earlier);
  }
  // Empties the slot, releasing what it held outside the lock.
  void clear() { set(nullptr); }
  // For the owner's tp_traverse: visits the object held without taking a
  // reference or the lock. The collector runs while no thread is inside the
  // slot's locked sections, which never call into Python.
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(object_);
    return 0;
  }

 private:
  PyMutex mutex_{};
  PyObject* object_ = nullptr;
};

}  // namespace tavrin_control
