#pragma once
// The class tavrin_control.ControlServer: the per-call-connect server, which
// listens for the call server's WebSocket connections (one per call) and
// hands each call to the registered on_call handler.

#include <Python.h>

namespace tavrin_control {

// The type object (made on first use); borrowed, nullptr with the Python
// error set when it cannot be made.
[[nodiscard]] PyObject* control_server_type();

}  // namespace tavrin_control
