#include "bridge/json_bridge.hpp"

#include <string>

#include "bridge/guard.hpp"
#include "capi/json_walk.hpp"
#include "capi/process_object.hpp"

namespace tavrin_control {

namespace cc = tavrin_control_client;

namespace {

ProcessObject json_name{&make_interned, "json"};
ProcessObject loads_name{&make_interned, "loads"};
ProcessObject dumps_name{&make_interned, "dumps"};

// `import json`: after the first time, the module cached in sys.modules;
// otherwise (and for anything there that is no module, a None that blocks
// the import say) the interpreter's import, whose error propagates.
PyRef import_json() {
  PyObject* name = json_name.get();
  if (name == nullptr) return {};
  PyRef cached = PyRef::steal(PyImport_GetModule(name));
  if (cached && PyModule_Check(cached.get())) return cached;
  if (PyErr_Occurred()) return {};
  return PyRef::steal(PyImport_Import(name));
}

// json.<method>(argument).
PyRef call_json(ProcessObject& method, PyObject* argument) {
  PyObject* name = method.get();
  if (name == nullptr) return {};
  PyRef json = import_json();
  if (!json) return {};
  return PyRef::steal(PyObject_CallMethodOneArg(json.get(), name, argument));
}

}  // namespace

PyRef value_to_py(const cc::Value& value) {
  std::string text;
  text.reserve(128);
  if (auto written = cc::write_json(value, text); !written) {
    PyErr_SetString(PyExc_ValueError, written.error().c_str());
    return {};
  }
  return json_text_to_py(text);
}

PyRef json_text_to_py(std::string_view text) {
  PyRef str = py_str(text);
  if (!str) return {};
  return call_json(loads_name, str.get());
}

std::optional<cc::Value> py_to_value(PyObject* object) {
  if (object == nullptr || object == Py_None) return cc::Value(nullptr);
  PyRef dumped = call_json(dumps_name, object);
  if (!dumped) return std::nullopt;
  std::string_view text;
  if (!PyUnicode_Check(dumped.get())) {
    PyErr_Format(PyExc_TypeError, "json.dumps returned %.200s, not str", Py_TYPE(dumped.get())->tp_name);
    return std::nullopt;
  }
  if (!py_utf8(dumped.get(), text)) return std::nullopt;
  auto parsed = cc::parse_json(text);
  if (!parsed) {
    PyErr_SetString(PyExc_ValueError, parsed.error().c_str());
    return std::nullopt;
  }
  return std::move(*parsed);
}

namespace {

ProcessObject event_kind_key{&make_interned, "kind"};
ProcessObject event_payload_key{&make_interned, "payload"};

}  // namespace

// The payload is walked natively (walk_json_value), for what json.loads
// would make of its text, and takes the text road only for what the walk
// does not make, so that it fails as it always has.
PyRef event_dict(std::string_view kind, const cc::Value& payload) {
  PyObject* kind_name = event_kind_key.get();
  PyObject* payload_name = event_payload_key.get();
  if (kind_name == nullptr || payload_name == nullptr) return {};
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  PyRef name = py_str(kind);
  if (!name || PyDict_SetItem(dict.get(), kind_name, name.get()) != 0) return {};
  PyRef converted = walk_json_value(payload);
  if (!converted) {
    if (PyErr_Occurred() != nullptr) return {};
    converted = value_to_py(payload);
  }
  if (!converted || PyDict_SetItem(dict.get(), payload_name, converted.get()) != 0) return {};
  return dict;
}

std::optional<std::expected<CrossThreadRef, PendingError>> event_to_py(const cc::EventKind& kind,
                                                                       const cc::Value& payload) {
  return attach_if_running([&]() -> std::expected<CrossThreadRef, PendingError> {
    PyRef dict = event_dict(kind.name(), payload);
    if (!dict) return std::unexpected(PendingError::fetch());
    return CrossThreadRef::from(std::move(dict));
  });
}

std::optional<std::expected<CrossThreadRef, PendingError>> event_to_py(const cc::SipEvent& event) {
  return event_to_py(event.kind, event.payload);
}

}  // namespace tavrin_control
