/*
 * Converts native failures into Python exceptions that may travel between threads. A PendingError
 * holds either a made instance in a CrossThreadRef, or a class and message that are made into an
 * exception on an attached thread when it is raised. take_raised ensures that every failure path
 * still yields an exception.
 */
#include "bridge/control_error_py.hpp"

#include "bridge/control_error.hpp"
#include "bridge/guard.hpp"
#include "capi/process_object.hpp"

namespace tavrin_control {

namespace cc = tavrin_control_client;

namespace {

constexpr const char native_task_error_doc[] =
    "Raised into an awaitable of tavrin_control whose native task ended abnormally, without a "
    "result or an error of its own; the message names the fault.";

PyObject* make_native_task_error(const void*) {
  return PyErr_NewExceptionWithDoc("tavrin_control._bridge.NativeTaskError", native_task_error_doc,
                                   PyExc_RuntimeError, nullptr);
}

ProcessObject native_task_error{&make_native_task_error, nullptr};

constexpr std::string_view interpreter_gone_text = "the Python interpreter shut down while this command was in flight";

// Makes cls(message); nullptr with the Python error set on failure. The
// message comes from native code (an OS error text under any locale), so
// bytes that are not UTF-8 become U+FFFD rather than a UnicodeDecodeError.
PyRef make_exception(PyObject* cls, std::string_view message) {
  // A null class means making the type failed and its error is set; that error is passed on.
  if (cls == nullptr) return {};
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return {};
  // The decoded text is the only argument, so str(exception) is the message.
  return PyRef::steal(PyObject_CallOneArg(cls, text.get()));
}

PyRef take_raised() {
  PyObject* raised = PyErr_GetRaisedException();
  // With no error set, a SystemError is set and taken at once, so the result is never empty.
  if (raised == nullptr) {
    PyErr_SetString(PyExc_SystemError, "a native call failed without setting an exception");
    raised = PyErr_GetRaisedException();
  }
  return PyRef::steal(raised);
}

}  // namespace

PyObject* native_task_error_type() { return native_task_error.get(); }

bool add_bridge_module(PyObject* module) {
  PyObject* error_type = native_task_error_type();
  if (error_type == nullptr) return false;
  PyRef bridge = PyRef::steal(PyModule_New(bridge_module_name));
  if (!bridge) return false;
  // PyModule_AddObjectRef adds its own reference, so the local PyRef still drops the module's
  // creation reference on return.
  if (PyModule_AddObjectRef(bridge.get(), "NativeTaskError", error_type) != 0) return false;
  // Registered as a submodule, so that `import tavrin_control._bridge` and
  // unpickling find it without a package around the extension.
  PyObject* modules = PyImport_GetModuleDict();
  if (PyDict_SetItemString(modules, bridge_module_name, bridge.get()) != 0) return false;
  return PyModule_AddObjectRef(module, "_bridge", bridge.get()) == 0;
}

PendingError PendingError::fetch() { return PendingError(CrossThreadRef::from(take_raised())); }

PyRef PendingError::make_instance() && {
  if (auto* made = std::get_if<CrossThreadRef>(&value_)) {
    // take() empties the ref, so a second make_instance on the same value finds it empty and gets
    // a SystemError instead.
    if (*made) return made->take();
    PyErr_SetString(PyExc_SystemError, "an exception was raised twice");
    return take_raised();
  }
  const Lazy& lazy = std::get<Lazy>(value_);
  PyObject* cls = lazy.cls == Class::control_error ? control_error_type() : native_task_error_type();
  PyRef exception = make_exception(cls, lazy.message);
  // On failure, the error of that attempt, such as a MemoryError, is returned in place of the
  // intended exception.
  return exception ? std::move(exception) : take_raised();
}

PyObject* PendingError::raise() && {
  PyErr_SetRaisedException(std::move(*this).make_instance().release());
  return nullptr;
}

PyRef control_error_instance(const cc::ClientError& error) {
  PyRef exception = make_exception(control_error_type(), error.message());
  if (!exception) return take_raised();
  // While the interpreter is going away, the instance is returned as it is, without code.
  if (interpreter_going_away()) return exception;
  PyRef code;
  // A rejection's code becomes its wire-name string, as 'not_found'; every other ClientError gets
  // None.
  if (const auto* rejected = error.get_if<cc::ClientError::Rejected>()) {
    code = py_str(cc::as_wire_name(rejected->code));
  } else {
    code = PyRef::borrow(Py_None);
  }
  if (!code || PyObject_SetAttrString(exception.get(), "code", code.get()) != 0) {
    // Without `code` rather than no exception at all.
    PyErr_Clear();
  }
  return exception;
}

PendingError control_error_to_py(cc::ClientError error) {
  std::optional<CrossThreadRef> made =
      attach_if_running([&error] { return CrossThreadRef::from(control_error_instance(error)); });
  if (made) return PendingError::instance(std::move(*made));
  return PendingError::control_error(error.message());
}

PendingError interpreter_gone_error() { return PendingError::control_error(std::string(interpreter_gone_text)); }

}  // namespace tavrin_control
