#pragma once
// The module-level functions: is_transfer_final, transfer_outcome and the
// exit hook _mark_interpreter_going_away.

#include <Python.h>

namespace tavrin_control {

// Each adds one function to `module` (false with the Python error set).
[[nodiscard]] bool add_is_transfer_final(PyObject* module);
[[nodiscard]] bool add_transfer_outcome(PyObject* module);
// Makes _mark_interpreter_going_away, registers it with atexit, then adds it to
// `module` under its name.
[[nodiscard]] bool add_exit_hook(PyObject* module);

}  // namespace tavrin_control
