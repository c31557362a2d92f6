#include "capi/process_object.hpp"

namespace tavrin_control {

PyObject* ProcessObject::get() {
  if (PyObject* object = object_.load(std::memory_order_acquire)) return object;
  // PyMutex detaches the thread while it blocks, so a thread that waits here
  // never holds up the interpreter (or a stop-the-world pause).
  PyMutex_Lock(&mutex_);
  PyObject* object = object_.load(std::memory_order_relaxed);
  if (object == nullptr) {
    object = make_(context_);
    if (object != nullptr) object_.store(object, std::memory_order_release);
  }
  PyMutex_Unlock(&mutex_);
  return object;
}

PyObject* ProcessType::make(const void* self) {
  const auto* type = static_cast<const ProcessType*>(self);
  PyObject* bases = nullptr;
  if (type->bases_ != nullptr) {
    bases = type->bases_();
    if (bases == nullptr) return nullptr;
  }
  return PyType_FromSpecWithBases(type->spec_, bases);
}

bool add_to_module(PyObject* module, const char* name, PyObject* object) {
  return PyModule_AddObjectRef(module, name, object) == 0;
}

}  // namespace tavrin_control
