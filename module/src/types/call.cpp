/*
 * Defines the Python class tavrin_control.Call, a thin wrapper around a shared CallHandle.
 * make_call is the only path that creates instances: it allocates through the type and
 * placement-constructs the handle share, and call_dealloc later destroys that share by hand. The
 * getters read the handle's identity fields and build a new Python object on each read. The method
 * table wires in the verb functions declared in the two verb headers. call_handle_of lets other
 * code recover the handle after a type check.
 */
#include "types/call.hpp"

#include <new>
#include <string>

#include "bridge/json_bridge.hpp"
#include "capi/debug_quote.hpp"
#include "capi/process_object.hpp"
#include "types/call_arg_methods.hpp"
#include "types/call_verbs.hpp"

namespace tavrin_control {

namespace cc = tavrin_control_client;

namespace {

// tp_alloc leaves the handle field as raw memory; it only holds a live shared_ptr once make_call
// has constructed it there.
struct CallObject {
  PyObject_HEAD
  std::shared_ptr<cc::CallHandle> handle;
};

// Both casts assume self is a Call built by make_call, which holds for the getters, repr and
// dealloc of this type.
CallObject* as_call(PyObject* self) { return reinterpret_cast<CallObject*>(self); }
const cc::CallHandle& handle_of(PyObject* self) { return *as_call(self)->handle; }

// A present text becomes a new str; an absent one becomes a new reference to None.
PyRef optional_text(const std::optional<std::string>& text) {
  return text ? py_str(*text) : PyRef::borrow(Py_None);
}

// ---- properties ----

PyObject* get_channel_id(PyObject* self, void*) { return py_str(handle_of(self).channel_id).release(); }
PyObject* get_call_id(PyObject* self, void*) { return optional_text(handle_of(self).call_id).release(); }
PyObject* get_sip_call_id(PyObject* self, void*) { return optional_text(handle_of(self).sip_call_id).release(); }
PyObject* get_app(PyObject* self, void*) { return optional_text(handle_of(self).app).release(); }
// reattached maps to the True or False singleton.
PyObject* get_is_reattached(PyObject* self, void*) { return PyBool_FromLong(handle_of(self).reattached ? 1 : 0); }
// A new object on every read: changing it changes nothing in the call.
PyObject* get_payload(PyObject* self, void*) { return value_to_py(handle_of(self).payload).release(); }

// No entry has a setter, so every property is read-only and assigning to one raises
// AttributeError.
PyGetSetDef call_getset[] = {
    {"channel_id", get_channel_id, nullptr,
     "The call's channel id, by which the server's events and commands name it.",
     nullptr},
    {"call_id", get_call_id, nullptr,
     "The server's call id, or None when the StasisStart had none.",
     nullptr},
    {"sip_call_id", get_sip_call_id, nullptr,
     "The SIP Call-ID, or None when the StasisStart had none.",
     nullptr},
    {"app", get_app, nullptr,
     "The application name of the StasisStart; None for a re-attached call.",
     nullptr},
    {"is_reattached", get_is_reattached, nullptr,
     "True for a call handed to on_call again after a reconnect's resync.",
     nullptr},
    {"payload", get_payload, nullptr,
     "The StasisStart's payload (None for none); for a re-attached call, the server's\n"
     "snapshot of it, a dict with call_id, channel, sip_call_id, state and vars. Each\n"
     "read gives a new object: changing it changes nothing in the call.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- methods ----

// The verbs, in the order of the class; each is an asynchronous method over
// the frame in async_method.hpp.
PyMethodDef call_methods[] = {
    TAVRIN_CALL_NOARGS(answer),
    TAVRIN_CALL_FASTCALL(answer_with),
    TAVRIN_CALL_FASTCALL(answer_anchored),
    TAVRIN_CALL_FASTCALL(ring),
    TAVRIN_CALL_NOARGS(progress),
    TAVRIN_CALL_FASTCALL(reject),
    TAVRIN_CALL_FASTCALL(hangup),
    TAVRIN_CALL_FASTCALL(drop),
    TAVRIN_CALL_FASTCALL(cancel_dial),
    TAVRIN_CALL_FASTCALL(refer),
    TAVRIN_CALL_FASTCALL(transfer),
    TAVRIN_CALL_FASTCALL(accept_refer),
    TAVRIN_CALL_FASTCALL(reject_refer),
    TAVRIN_CALL_FASTCALL(complete_refer),
    TAVRIN_CALL_FASTCALL(bridge),
    TAVRIN_CALL_FASTCALL(unbridge),
    TAVRIN_CALL_FASTCALL(replace_peer),
    TAVRIN_CALL_FASTCALL(route),
    TAVRIN_CALL_FASTCALL(set_header),
    TAVRIN_CALL_FASTCALL(get_header),
    TAVRIN_CALL_FASTCALL(remove_header),
    TAVRIN_CALL_FASTCALL(set_var),
    TAVRIN_CALL_FASTCALL(get_var),
    TAVRIN_CALL_FASTCALL(play),
    TAVRIN_CALL_FASTCALL(play_file),
    TAVRIN_CALL_NOARGS(stop),
    TAVRIN_CALL_FASTCALL(dtmf),
    TAVRIN_CALL_NOARGS(hold),
    TAVRIN_CALL_NOARGS(unhold),
    TAVRIN_CALL_FASTCALL(stream_start),
    TAVRIN_CALL_FASTCALL(stream_stop),
    TAVRIN_CALL_FASTCALL(command),
    TAVRIN_CALL_NOARGS(next_event),
    TAVRIN_CALL_FASTCALL(dial),
    TAVRIN_CALL_FASTCALL(record_start),
    TAVRIN_CALL_FASTCALL(record_stop),
    {nullptr, nullptr, 0, nullptr},
};

// ---- representation and lifetime ----

// Call(channel_id="c1", sip_call_id=Some("abc"), reattached=false)
PyObject* call_repr(PyObject* self) {
  // Each append may allocate and throw; the try block turns std::bad_alloc into MemoryError, so no
  // C++ exception escapes into the interpreter.
  const cc::CallHandle& handle = handle_of(self);
  std::string text;
  try {
    text = "Call(channel_id=";
    append_debug_quoted(handle.channel_id, text);
    text += ", sip_call_id=";
    if (handle.sip_call_id) {
      text += "Some(";
      append_debug_quoted(*handle.sip_call_id, text);
      text += ')';
    } else {
      text += "None";
    }
    // For a call with no SIP Call-ID that was not reattached, this ends the text as
    // `sip_call_id=None, reattached=false)`.
    text += handle.reattached ? ", reattached=true)" : ", reattached=false)";
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return py_str(text).release();
}

// The type is read first because it must stay reachable after the object's memory is freed.
void call_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // tp_free releases raw memory without running C++ destructors, so the handle share is released
  // explicitly here, before the free.
  as_call(self)->handle.~shared_ptr();
  type->tp_free(self);
  // The instance held a reference to its type, which is dropped only after tp_free has used it.
  Py_DECREF(type);
}

constexpr const char call_doc[] = "A handed-over SIP call. Async methods return awaitables.";

PyType_Slot call_slots[] = {
    {Py_tp_doc, const_cast<char*>(call_doc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&call_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&call_repr)},
    {Py_tp_str, reinterpret_cast<void*>(&call_repr)},
    {Py_tp_getset, call_getset},
    {Py_tp_methods, call_methods},
    {0, nullptr},
};

// The basic size covers the head plus the shared_ptr. Py_TPFLAGS_HAVE_GC is not set, so the type
// has no traverse or clear slot.
PyType_Spec call_spec = {
    "tavrin_control.Call",
    sizeof(CallObject),
    0,
    // No constructor: calling the class raises TypeError; only handler
    // dispatch makes instances.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    call_slots,
};

// The type object is created once for the process and shared by every module object.
ProcessType call_process_type{call_spec};

}  // namespace

PyObject* call_type() { return call_process_type.get(); }

// On failure the result is empty with the Python error set, and the handle share passed in is
// released when the parameter goes out of scope.
PyRef make_call(std::shared_ptr<cc::CallHandle> handle) {
  PyTypeObject* type = call_process_type.type();
  if (type == nullptr) return {};
  PyRef object = PyRef::steal(type->tp_alloc(type, 0));
  if (!object) return {};
  // The placement new happens only after allocation has succeeded, so a failed allocation never
  // constructs a shared_ptr.
  new (&as_call(object.get())->handle) std::shared_ptr<cc::CallHandle>(std::move(handle));
  return object;
}

// Because this function is noexcept, an error raised while creating the type is cleared here
// instead of being left pending for the caller.
const std::shared_ptr<cc::CallHandle>* call_handle_of(PyObject* object) noexcept {
  PyObject* type = call_process_type.get();
  if (type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type)) == 0) return nullptr;
  // The returned pointer is borrowed and stays valid only while `object` is alive.
  return &as_call(object)->handle;
}

}  // namespace tavrin_control
