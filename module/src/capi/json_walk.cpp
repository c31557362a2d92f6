#include "capi/json_walk.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace tavrin_control {

namespace cc = tavrin_control_client;

namespace {

// Deeper than the reader lets any value be (128 levels): such a value was
// not read, and takes the text road.
constexpr int deepest = 160;

// nullptr with no error set: not made here; with the error set: failed.
PyObject* walk(const cc::Value& value, int depth) {
  using T = cc::Value::value_t;
  switch (value.type()) {
    case T::null: return Py_NewRef(Py_None);
    case T::boolean: return Py_NewRef(value.get<bool>() ? Py_True : Py_False);
    case T::number_integer: return PyLong_FromLongLong(value.get<std::int64_t>());
    case T::number_unsigned: return PyLong_FromUnsignedLongLong(value.get<std::uint64_t>());
    case T::number_float: {
      // The writer gives the shortest text that reads back as this double.
      const double d = value.get<double>();
      return std::isfinite(d) ? PyFloat_FromDouble(d) : nullptr;
    }
    case T::string: {
      const std::string& text = value.get_ref<const std::string&>();
      PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
      if (str == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) PyErr_Clear();
      return str;
    }
    case T::array: {
      if (depth >= deepest) return nullptr;
      const auto& items = value.get_ref<const cc::Value::array_t&>();
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) return nullptr;
      Py_ssize_t i = 0;
      for (const cc::Value& item : items) {
        PyObject* made = walk(item, depth + 1);
        if (made == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), i++, made);
      }
      return list.release();
    }
    case T::object: {
      if (depth >= deepest) return nullptr;
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [key, item] : value.get_ref<const cc::Value::object_t&>()) {
        PyRef name = PyRef::steal(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
        if (!name) {
          if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) PyErr_Clear();
          return nullptr;
        }
        PyRef made = PyRef::steal(walk(item, depth + 1));
        if (!made || PyDict_SetItem(dict.get(), name.get(), made.get()) != 0) return nullptr;
      }
      return dict.release();
    }
    case T::binary:
    case T::discarded: return nullptr;
  }
  return nullptr;
}

}  // namespace

PyRef walk_json_value(const cc::Value& value) { return PyRef::steal(walk(value, 0)); }

}  // namespace tavrin_control
