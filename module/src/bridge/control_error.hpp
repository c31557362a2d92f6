#pragma once
// The exception tavrin_control.ControlError (base Exception, no class-level
// `code`), made once per process on first use.

#include <Python.h>

namespace tavrin_control {

// Borrowed; nullptr with the Python error set when it cannot be made.
[[nodiscard]] PyObject* control_error_type();

}  // namespace tavrin_control
