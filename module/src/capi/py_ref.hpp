#pragma once
// Owned references to Python objects and a few small helpers around them.
// Every function here must be called with the calling thread attached to the
// interpreter; a PyRef must also be destroyed on an attached thread.

#include <Python.h>

#include <cstddef>
#include <string_view>
#include <utility>

namespace tavrin_control {

// One owned (strong) reference; move-only. An empty PyRef holds nullptr, which
// is also how a failed Python call is carried (with the Python error set).
class PyRef {
 public:
  constexpr PyRef() noexcept = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = object_;
      object_ = other.object_;
      other.object_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  // Takes over a new reference, such as the result of a C API call (nullptr allowed).
  [[nodiscard]] static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Takes a new reference to a borrowed object (nullptr allowed).
  [[nodiscard]] static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }
  [[nodiscard]] static PyRef new_ref(PyObject* object) noexcept { return borrow(object); }

  [[nodiscard]] PyObject* get() const noexcept { return object_; }
  // Gives the reference up to the caller (for returning a new reference to Python).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  // Drops the current reference and takes over `object` (a new reference or nullptr).
  void reset(PyObject* object = nullptr) noexcept {
    PyObject* old = std::exchange(object_, object);
    Py_XDECREF(old);
  }
  // Another owned reference to the same object.
  [[nodiscard]] PyRef copy() const noexcept { return borrow(object_); }

  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// A new str from UTF-8 text (empty PyRef with the error set on failure).
[[nodiscard]] inline PyRef py_str(std::string_view text) {
  return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// `import name`, through the interpreter's import (cached after the first time).
[[nodiscard]] inline PyRef py_import(const char* name) { return PyRef::steal(PyImport_ImportModule(name)); }

// The attribute `name` of `object`.
[[nodiscard]] inline PyRef py_getattr(PyObject* object, const char* name) {
  return PyRef::steal(PyObject_GetAttrString(object, name));
}

// The UTF-8 text of a str, viewing the str's own cached buffer (valid while the
// str lives). False with the Python error set when the text cannot be encoded
// (a lone surrogate).
[[nodiscard]] inline bool py_utf8(PyObject* str, std::string_view& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// The short name of an object's type as Python's own messages show it
// ("int", "NoneType", "dict"), or "None" for None itself.
[[nodiscard]] inline std::string_view py_type_name_for_message(PyObject* object) {
  if (object == Py_None) return "None";
  std::string_view name = Py_TYPE(object)->tp_name;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return name;
}

}  // namespace tavrin_control
