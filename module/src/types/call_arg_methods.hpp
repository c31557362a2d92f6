#pragma once
// The Call methods with larger argument sets: transfer, bridge and route
// (call_transfer.cpp), media, streams and recordings (call_media.cpp) and
// dial (call_dial.cpp). Each converts and checks its arguments on the calling
// thread, then runs the call's native operation as one task and returns its
// awaitable. call.cpp lists them in the class's method table.

#include <Python.h>

namespace tavrin_control {

#define TAVRIN_CALL_ARG_METHODS(X) \
  X(refer)                         \
  X(transfer)                      \
  X(accept_refer)                  \
  X(reject_refer)                  \
  X(complete_refer)                \
  X(bridge)                        \
  X(unbridge)                      \
  X(replace_peer)                  \
  X(route)                         \
  X(play)                          \
  X(play_file)                     \
  X(dtmf)                          \
  X(stream_start)                  \
  X(stream_stop)                   \
  X(dial)                          \
  X(record_start)                  \
  X(record_stop)

// METH_FASTCALL | METH_KEYWORDS methods and their docstrings (the text
// signature, "--", an empty line, the help text).
#define TAVRIN_DECLARE_CALL_FASTCALL(name)                                                          \
  PyObject* call_##name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames); \
  extern const char call_##name##_doc[];
TAVRIN_CALL_ARG_METHODS(TAVRIN_DECLARE_CALL_FASTCALL)
#undef TAVRIN_DECLARE_CALL_FASTCALL

// METH_NOARGS methods: (self, unused).
PyObject* call_stop(PyObject* self, PyObject* unused);
PyObject* call_hold(PyObject* self, PyObject* unused);
PyObject* call_unhold(PyObject* self, PyObject* unused);
extern const char call_stop_doc[];
extern const char call_hold_doc[];
extern const char call_unhold_doc[];

// Method table entries, for call.cpp's table.
#ifndef TAVRIN_CALL_NOARGS
#define TAVRIN_CALL_NOARGS(name) \
  {#name, reinterpret_cast<PyCFunction>(&call_##name), METH_NOARGS, call_##name##_doc}
#endif
#ifndef TAVRIN_CALL_FASTCALL
#define TAVRIN_CALL_FASTCALL(name)                                                   \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_##name)), \
   METH_FASTCALL | METH_KEYWORDS, call_##name##_doc}
#endif

}  // namespace tavrin_control
