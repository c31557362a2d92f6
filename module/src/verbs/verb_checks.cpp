/*
 * Checks and conversions that the verb methods run on values found inside their arguments, such as
 * header dicts, dict items, privacy, target-or-aor and on_peer_hangup. Each one reports failure by
 * returning false with a Python exception set, and the messages name the value through the
 * caller's `what`, `verb` or `name` text. Output parameters are reset at the start, so a failed
 * check never leaves a value from an earlier call in them.
 */
#include "verbs/verb_checks.hpp"

#include <cstring>
#include <new>
#include <utility>

#include "capi/debug_quote.hpp"
#include "capi/py_ref.hpp"

namespace tavrin_control {

namespace cc = tavrin_control_client;

// Callers can write `return raise_value_error(...)` because it returns false.
bool raise_value_error(std::string_view message) {
  PyErr_SetObject(PyExc_ValueError, py_str(message).get());
  // If no exception is set at this point, MemoryError is raised, so the false return always comes
  // with an error set.
  if (PyErr_Occurred() == nullptr) PyErr_NoMemory();
  return false;
}

// The message is built under a bad_alloc guard, so running out of memory becomes MemoryError
// instead of a C++ exception escaping into the interpreter.
bool raise_value_error_quoting(std::string_view prefix, std::string_view text) {
  std::string message;
  try {
    message.assign(prefix);
    append_debug_quoted(text, message);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return raise_value_error(message);
}

namespace {

// Builds a TypeError such as "header name must be str, not int".
bool wrong_type(std::string_view what, std::string_view expected, PyObject* object) {
  std::string text(what);
  text += " must be ";
  text += expected;
  text += ", not ";
  text += py_type_name_for_message(object);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

// Matches numpy's boolean scalar by its type name under both names it is known by, so numpy never
// has to be imported.
bool is_numpy_bool(PyObject* object) {
  const char* name = Py_TYPE(object)->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

}  // namespace

bool bare_text(std::string_view what, PyObject* object, std::string& out) {
  if (!PyUnicode_Check(object)) return wrong_type(what, "str", object);
  std::string_view text;
  if (!py_utf8(object, text)) return false;
  out.assign(text);
  return true;
}

// Anything with __index__ is accepted; PyNumber_Index turns it into an exact int first. For
// example, with max 255 a value of 300 raises OverflowError "<what> is out of range: it must be
// from 0 to 255".
bool bare_unsigned(std::string_view what, PyObject* object, unsigned long long max, unsigned long long& out) {
  if (!PyIndex_Check(object)) return wrong_type(what, "int", object);
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return false;
  auto out_of_range = [&] {
    std::string text(what);
    text += " is out of range: it must be from 0 to " + std::to_string(max);
    PyErr_SetString(PyExc_OverflowError, text.c_str());
    return false;
  };
  // Negative numbers are caught here, before the unsigned conversion.
  if (PyLong_IsNegative(index.get()) == 1) return out_of_range();
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // -1 cast to unsigned is also a valid result, so only an exception that is actually set counts
  // as failure. OverflowError is replaced by the range message, and any other error passes through
  // unchanged.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    PyErr_Clear();
    return out_of_range();
  }
  if (value > max) return out_of_range();
  out = value;
  return true;
}

// Only True, False and numpy booleans are accepted; an int such as 1 raises TypeError.
bool bare_bool(std::string_view what, PyObject* object, bool& out) {
  if (PyBool_Check(object)) {
    out = object == Py_True;
    return true;
  }
  if (is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  return wrong_type(what, "bool", object);
}

bool check_privacy(std::string_view verb, const std::optional<std::string>& privacy,
                   std::optional<cc::Privacy>& out) {
  // The match is exact and case-sensitive, so "Allowed" raises ValueError with the text quoted.
  out.reset();
  if (!privacy) return true;
  if (*privacy == "allowed") {
    out = cc::Privacy::Allowed;
    return true;
  }
  if (*privacy == "restricted") {
    out = cc::Privacy::Restricted;
    return true;
  }
  return raise_value_error_quoting(std::string(verb) + " privacy must be \"allowed\" or \"restricted\", not ",
                                   *privacy);
}

bool check_target_or_aor(std::string_view verb, std::optional<std::string> target, std::optional<std::string> aor,
                         std::optional<cc::TargetSpec>& out) {
  out.reset();
  // When both are given, the check fails before either text is moved. When only one is given, it
  // becomes the TargetSpec.
  if (target && aor) return raise_value_error(std::string(verb) + " takes a target URI or aor=, not both");
  if (target) out = cc::TargetSpec::uri(std::move(*target));
  if (aor) out = cc::TargetSpec::aor(std::move(*aor));
  return true;
}

bool parse_headers(std::string_view name, PyObject* object, cc::HeaderList& out) {
  out.clear();
  if (!PyDict_Check(object)) return raise_value_error(std::string(name) + " must be a dict of str -> str");
  // PyDict_Items reads the dict's own storage (methods a subclass overrides
  // are not called) into a list of (key, value) pairs in insertion order.
  PyRef items = PyRef::steal(PyDict_Items(object));
  if (!items) return false;
  try {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      std::string header_name, header_value;
      // PyDict_Items yields 2-tuples, so reading items 0 and 1 without checks is sound.
      if (!bare_text("header name", PyTuple_GET_ITEM(pair, 0), header_name)) return false;
      if (!bare_text("header value", PyTuple_GET_ITEM(pair, 1), header_value)) return false;
      out.emplace_back(std::move(header_name), std::move(header_value));
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

bool dict_item(PyObject* dict, std::string_view key, PyRef& out) {
  out = PyRef();
  PyRef name = py_str(key);
  if (!name) return false;
  PyObject* item = nullptr;
  // PyDict_GetItemRef returns a new reference, or null when the key is missing, and -1 only on a
  // real error. A missing key therefore leaves `out` empty and still returns true.
  if (PyDict_GetItemRef(dict, name.get(), &item) < 0) return false;
  out = PyRef::steal(item);
  return true;
}

bool dict_str_item(PyObject* dict, std::string_view key, std::optional<std::string>& out) {
  out.reset();
  PyRef item;
  if (!dict_item(dict, key, item)) return false;
  if (!item || item.get() == Py_None) return true;
  // The message reads, for example, "dial target 'uri' must be str, not int".
  std::string what = "dial target '";
  what += key;
  what += '\'';
  return bare_text(what, item.get(), out.emplace());
}

bool parse_on_peer_hangup(const std::optional<std::string>& text, std::optional<cc::OnPeerHangup>& out) {
  out.reset();
  if (!text) return true;
  if (*text == "hangup") {
    out = cc::OnPeerHangup::Hangup;
    return true;
  }
  if (*text == "hold") {
    out = cc::OnPeerHangup::Hold;
    return true;
  }
  return raise_value_error_quoting("on_peer_hangup must be \"hangup\" or \"hold\", got ", *text);
}

}  // namespace tavrin_control
