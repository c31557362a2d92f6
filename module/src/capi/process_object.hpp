#pragma once
// Process-wide Python objects: the module's classes and its exception type
// are created once per process, on first use, and shared by every module
// object the process creates. They are never freed.

#include <Python.h>

#include <atomic>

namespace tavrin_control {

// One process-wide object made by `make` (a new reference, or nullptr with the
// Python error set) the first time it is asked for.
class ProcessObject {
 public:
  using Make = PyObject* (*)(const void* context);
  constexpr ProcessObject(Make make, const void* context) noexcept : make_(make), context_(context) {}
  ProcessObject(const ProcessObject&) = delete;
  ProcessObject& operator=(const ProcessObject&) = delete;

  // Borrowed; nullptr with the Python error set when making it failed (a later
  // call tries again). Safe from any attached thread, also without the GIL.
  [[nodiscard]] PyObject* get();

 private:
  Make make_;
  const void* context_;
  std::atomic<PyObject*> object_{nullptr};
  PyMutex mutex_{};
};

// A ProcessObject maker for an interned str: the context is its C text.
// ProcessObject name_done{&make_interned, "done"};
inline PyObject* make_interned(const void* text) { return PyUnicode_InternFromString(static_cast<const char*>(text)); }

// A class of the module, made with PyType_FromSpecWithBases from its spec.
// Each class defines one at namespace scope:
//   inline ProcessType call_type{call_spec};
//   PyObject* type = call_type.get();
class ProcessType {
 public:
  // `bases`, when given, returns the base (a borrowed type or tuple of types,
  // or nullptr with the error set); it runs once, when the type is made.
  constexpr explicit ProcessType(PyType_Spec& spec, PyObject* (*bases)() = nullptr) noexcept
      : spec_(&spec), bases_(bases), object_(&ProcessType::make, this) {}

  [[nodiscard]] PyObject* get() { return object_.get(); }
  [[nodiscard]] PyTypeObject* type() { return reinterpret_cast<PyTypeObject*>(get()); }

 private:
  static PyObject* make(const void* self);
  PyType_Spec* spec_;
  PyObject* (*bases_)();
  ProcessObject object_;
};

// Adds `object` (borrowed; nullptr is passed on as a failure) to `module` under
// `name`. False with the Python error set.
[[nodiscard]] bool add_to_module(PyObject* module, const char* name, PyObject* object);

}  // namespace tavrin_control
