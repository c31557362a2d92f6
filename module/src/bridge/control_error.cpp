/*
 * control_error_type hands out, borrowed, the class that a ProcessObject holds and
 * make_control_error builds; with a null base and dict, PyErr_NewExceptionWithDoc derives it from
 * Exception.
 */
#include "bridge/control_error.hpp"

#include "capi/process_object.hpp"

namespace tavrin_control {

namespace {

constexpr const char control_error_doc[] =
    "Raised when a control command is rejected by the server (with a stable .code,\n"
    "such as 'not_found') or when the control connection fails (.code is None).";

PyObject* make_control_error(const void*) {
  return PyErr_NewExceptionWithDoc("tavrin_control.ControlError", control_error_doc, nullptr, nullptr);
}

ProcessObject control_error{&make_control_error, nullptr};

}  // namespace

PyObject* control_error_type() { return control_error.get(); }

}  // namespace tavrin_control
