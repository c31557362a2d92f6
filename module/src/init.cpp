// The entry of the extension module into the interpreter.

#include <Python.h>

#include "bridge/control_error.hpp"
#include "bridge/control_error_py.hpp"
#include "capi/process_object.hpp"
#include "capi/py_ref.hpp"
#include "types/call.hpp"
#include "types/control_client.hpp"
#include "types/control_server.hpp"
#include "types/module_functions.hpp"

#include <array>

namespace tavrin_control {
namespace {

// The public names, in the order of __all__.
constexpr std::array exported_names{"ControlClient", "ControlServer", "Call", "ControlError", "is_transfer_final",
                                    "transfer_outcome"};

// __all__: the public names, in their order, that this module carries.
bool set_all(PyObject* module) {
  PyRef all = PyRef::steal(PyList_New(0));
  if (!all) return false;
  for (const char* name : exported_names) {
    const int has = PyObject_HasAttrStringWithError(module, name);
    if (has < 0) return false;
    if (has == 0) continue;
    PyRef text = py_str(name);
    if (!text || PyList_Append(all.get(), text.get()) != 0) return false;
  }
  return PyModule_AddObjectRef(module, "__all__", all.get()) == 0;
}

// Fills the module; the first step that fails stops with its Python error.
bool init_module(PyObject* module) {
  // 1. ControlClient.
  if (!add_to_module(module, "ControlClient", control_client_type())) return false;
  // 2. ControlServer.
  if (!add_to_module(module, "ControlServer", control_server_type())) return false;
  // 3. Call.
  if (!add_to_module(module, "Call", call_type())) return false;
  // 4. ControlError.
  if (!add_to_module(module, "ControlError", control_error_type())) return false;
  // 5. and 6. the module functions.
  if (!add_is_transfer_final(module)) return false;
  if (!add_transfer_outcome(module)) return false;
  // 7. the exit hook, registered with atexit before it is added.
  if (!add_exit_hook(module)) return false;
  // The auxiliary module that holds the bridge's own exception type.
  if (!add_bridge_module(module)) return false;
  // 8. __all__.
  return set_all(module);
}

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "expected a module object, got %.200s", Py_TYPE(module)->tp_name);
    return -1;
  }
  return init_module(module) ? 0 : -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    // The classes and ControlError are shared by every module object of the
    // process, which only holds within one interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "tavrin_control",
    "Asyncio control of telephone calls on a SIP call server through its\n"
    "WebSocket control plane.",
    0,        // no per-module state
    nullptr,  // functions are added by module_exec
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tavrin_control

PyMODINIT_FUNC PyInit_tavrin_control() { return PyModuleDef_Init(&tavrin_control::definition); }
