#pragma once
// The class tavrin_control.ControlClient: the dial-out mode, in which the
// application connects to the server's control endpoint, registers its
// handlers and awaits run().

#include <Python.h>

namespace tavrin_control {

// The type object (made on first use); borrowed, nullptr with the Python
// error set when it cannot be made.
[[nodiscard]] PyObject* control_client_type();

}  // namespace tavrin_control
