#pragma once
// The Call methods that decide a call's fate (answer, ring, reject, hangup,
// drop, ...), read and change its headers and variables, send a raw verb and
// read its events. Each converts its arguments on the calling thread, then
// runs the call's native operation as one task and returns its awaitable.
// call.cpp lists them in the class's method table.

#include <Python.h>

namespace tavrin_control {

// METH_NOARGS methods: (self, unused).
PyObject* call_answer(PyObject* self, PyObject* unused);
PyObject* call_progress(PyObject* self, PyObject* unused);
PyObject* call_next_event(PyObject* self, PyObject* unused);

// METH_FASTCALL | METH_KEYWORDS methods.
PyObject* call_answer_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* call_answer_anchored(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* call_ring(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* call_reject(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* call_hangup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* call_drop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* call_cancel_dial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* call_set_header(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* call_get_header(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* call_remove_header(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* call_set_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* call_get_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* call_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Their docstrings: the text signature, "--", an empty line, the help text.
extern const char call_answer_doc[];
extern const char call_answer_with_doc[];
extern const char call_answer_anchored_doc[];
extern const char call_ring_doc[];
extern const char call_progress_doc[];
extern const char call_reject_doc[];
extern const char call_hangup_doc[];
extern const char call_drop_doc[];
extern const char call_cancel_dial_doc[];
extern const char call_set_header_doc[];
extern const char call_get_header_doc[];
extern const char call_remove_header_doc[];
extern const char call_set_var_doc[];
extern const char call_get_var_doc[];
extern const char call_command_doc[];
extern const char call_next_event_doc[];

// Method table entries, for call.cpp's table.
#define TAVRIN_CALL_NOARGS(name) \
  {#name, reinterpret_cast<PyCFunction>(&call_##name), METH_NOARGS, call_##name##_doc}
#define TAVRIN_CALL_FASTCALL(name)                                                             \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_##name)),           \
   METH_FASTCALL | METH_KEYWORDS, call_##name##_doc}

}  // namespace tavrin_control
