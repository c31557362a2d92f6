#pragma once
// The class tavrin_control.Call: the Python face of one call's shared
// CallHandle, with its identity as read-only properties and its verbs as
// asynchronous methods.

#include <Python.h>

#include <memory>

#include <tavrin_control_client/call_handle.hpp>

#include "capi/py_ref.hpp"

namespace tavrin_control {

// The type object (made on first use); borrowed, nullptr with the Python
// error set when it cannot be made.
[[nodiscard]] PyObject* call_type();

// A new Call holding a share of `handle`. Attached threads only; empty with
// the Python error set on failure.
[[nodiscard]] PyRef make_call(std::shared_ptr<tavrin_control_client::CallHandle> handle);

// The handle of a Call instance (borrowed from it), or nullptr when `object`
// is not a Call.
[[nodiscard]] const std::shared_ptr<tavrin_control_client::CallHandle>* call_handle_of(PyObject* object) noexcept;

}  // namespace tavrin_control
