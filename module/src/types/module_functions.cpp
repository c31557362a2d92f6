#include "types/module_functions.hpp"

#include "bridge/guard.hpp"
#include "capi/args.hpp"
#include "capi/py_ref.hpp"

#include <string_view>

namespace tavrin_control {

namespace {

// Exact comparison of a str with UTF-8 text; never raises (a str that cannot
// be encoded, such as one with a lone surrogate, is simply unequal).
bool str_equals(PyObject* str, std::string_view text) {
  return PyUnicode_EqualToUTF8AndSize(str, text.data(), static_cast<Py_ssize_t>(text.size())) == 1;
}

bool is_final_kind(PyObject* kind) { return str_equals(kind, "TransferCompleted") || str_equals(kind, "TransferFailed"); }

PyObject* is_transfer_final(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"is_transfer_final", {Param::positional_or_keyword("kind")}};
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  PyObject* kind = bound[0];
  if (!PyUnicode_Check(kind)) {
    PyErr_Format(PyExc_TypeError, "is_transfer_final() argument 'kind' must be str, not %s",
                 std::string(py_type_name_for_message(kind)).c_str());
    return nullptr;
  }
  return PyBool_FromLong(is_final_kind(kind) ? 1 : 0);
}

// The item `key` of `object`, or nothing (the lookup's error discarded).
PyRef item_or_nothing(PyObject* object, const char* key) {
  PyRef name = py_str(key);
  if (!name) {
    PyErr_Clear();
    return {};
  }
  PyRef value = PyRef::steal(PyObject_GetItem(object, name.get()));
  if (!value) PyErr_Clear();
  return value;
}

PyObject* transfer_outcome(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"transfer_outcome", {Param::positional_or_keyword("event")}};
  BoundArgs bound;
  if (!sig.bind(args, nargs, kwnames, bound)) return nullptr;
  PyObject* event = bound[0];
  // Once the argument is bound nothing raises: whatever is not a transfer
  // verdict gives None.
  PyRef kind = item_or_nothing(event, "kind");
  if (!kind || !PyUnicode_Check(kind.get())) Py_RETURN_NONE;
  if (!str_equals(kind.get(), "TransferProgress") && !is_final_kind(kind.get())) Py_RETURN_NONE;
  PyRef payload = item_or_nothing(event, "payload");
  if (!payload) Py_RETURN_NONE;
  return payload.release();
}

// The one exit hook: sets the going-away flag and closes the gate through
// which native threads attach, for deliveries too, waiting for those inside.
// Registered at import, so it runs before any hook registered later and the
// order never depends on when the first method was called.
PyObject* mark_going_away(PyObject*, PyObject*) {
  interpreter_going_away_hook();
  Py_RETURN_NONE;
}

PyMethodDef is_transfer_final_def{
    "is_transfer_final", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&is_transfer_final)),
    METH_FASTCALL | METH_KEYWORDS,
    "is_transfer_final(kind)\n--\n\n"
    "Whether an event kind ends a transfer that this application asked for.\n\n"
    "After refer() or transfer(), zero or more \"TransferProgress\" events and then exactly one\n"
    "final event (\"TransferCompleted\" or \"TransferFailed\") arrive; this is True for the final ones."};

PyMethodDef transfer_outcome_def{
    "transfer_outcome", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&transfer_outcome)),
    METH_FASTCALL | METH_KEYWORDS,
    "transfer_outcome(event)\n--\n\n"
    "The transfer verdict carried by an event dict as next_event() returns it, or None if it is not one.\n\n"
    "For a \"TransferProgress\", \"TransferCompleted\" or \"TransferFailed\" event this is the event's\n"
    "payload itself; a \"TransferRequested\" event (an inbound REFER) gives None."};

PyMethodDef mark_going_away_def{
    "_mark_interpreter_going_away", &mark_going_away, METH_NOARGS,
    "_mark_interpreter_going_away()\n--\n\n"
    "The atexit hook that stops the module's native threads from re-entering Python.\n\n"
    "Registered at import so that it runs before the interpreter tears anything down; calling it\n"
    "by hand has the same, permanent effect."};

PyRef make_function(PyMethodDef& def, PyObject* module) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return {};
  return PyRef::steal(PyCFunction_NewEx(&def, module, module_name.get()));
}

bool add_function(PyObject* module, PyMethodDef& def) {
  PyRef function = make_function(def, module);
  return function && PyModule_AddObjectRef(module, def.ml_name, function.get()) == 0;
}

}  // namespace

bool add_is_transfer_final(PyObject* module) { return add_function(module, is_transfer_final_def); }

bool add_transfer_outcome(PyObject* module) { return add_function(module, transfer_outcome_def); }

bool add_exit_hook(PyObject* module) {
  PyRef hook = make_function(mark_going_away_def, module);
  if (!hook) return false;
  PyRef atexit = py_import("atexit");
  if (!atexit) return false;
  PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!registered) return false;
  return PyModule_AddObjectRef(module, mark_going_away_def.ml_name, hook.get()) == 0;
}

}  // namespace tavrin_control
