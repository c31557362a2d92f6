/*
 * Converters for verb-method parameters of sequence and bytes type, used by the parameter tables.
 * Type errors name the parameter as "<function>() argument '<param>' must be ..., not <type>".
 */
#include "verbs/verb_params.hpp"

#include <new>
#include <string>

namespace tavrin_control {

namespace {

bool wrong_type(ArgName where, std::string_view expected, PyObject* object) {
  std::string text = std::string(where.function) + "() argument '" + std::string(where.param) + "' must be " +
                     std::string(expected) + ", not " + std::string(py_type_name_for_message(object));
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

}  // namespace

bool sequence_arg(ArgName where, PyObject* object, SequenceArg& out) {
  // A str is a sequence but is refused here. The tuple snapshot is null, with the error set, if
  // iterating the object fails.
  if (PyUnicode_Check(object) || !PySequence_Check(object)) return wrong_type(where, "a sequence", object);
  out.items = PyRef::steal(PySequence_Tuple(object));
  return static_cast<bool>(out.items);
}

bool bytes_arg(ArgName where, PyObject* object, BytesArg& out) {
  try {
    // bytes and bytearray contents are copied as they are. Any other sequence is read item by item
    // below.
    if (PyBytes_Check(object)) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
      out.bytes.assign(data, data + PyBytes_GET_SIZE(object));
      return true;
    }
    if (PyByteArray_Check(object)) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(object));
      out.bytes.assign(data, data + PyByteArray_GET_SIZE(object));
      return true;
    }
    if (PyUnicode_Check(object) || !PySequence_Check(object)) return wrong_type(where, "bytes", object);
    PyRef items = PyRef::steal(PySequence_Tuple(object));
    if (!items) return false;
    out.bytes.clear();
    out.bytes.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(items.get())));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
      std::uint8_t byte = 0;
      // Each item goes through int_arg into a byte, so its range and type errors name this same
      // parameter.
      if (!int_arg(where, PyTuple_GET_ITEM(items.get(), i), byte)) return false;
      out.bytes.push_back(byte);
    }
    return true;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

}  // namespace tavrin_control
