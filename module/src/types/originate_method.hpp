#pragma once
// ControlClient.originate: the method itself, the argument checks and
// packing into an OriginateRequest, which run on the calling thread before
// anything is sent or connected, and the method's docstring.

#include <Python.h>

#include <memory>

#include <tavrin_control_client/transport.hpp>
#include <tavrin_control_client/verbs/originate.hpp>

#include "bridge/async_method.hpp"

namespace tavrin_control {

// Binds the arguments of originate(channel, to=None, *, ...) and checks them
// in order; false with the first error set (TypeError, OverflowError or
// ValueError), in which case nothing may be sent.
[[nodiscard]] bool build_originate(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                   tavrin_control_client::OriginateRequest& out);

// The command over `transport`, and its result as the value that becomes
// the method's dict where it is delivered: the part of the method's body
// after the connect.
[[nodiscard]] awaitable<Outcome<tavrin_control_client::Value>> originate_over(
    std::shared_ptr<tavrin_control_client::Transport> transport, tavrin_control_client::OriginateRequest request);

// The text signature, "--", an empty line and the help text.
extern const char originate_doc[];

// The METH_FASTCALL | METH_KEYWORDS method of ControlClient: the checks,
// then a task that connects when needed and sends the command.
PyObject* client_originate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tavrin_control
