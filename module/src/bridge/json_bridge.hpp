#pragma once
// JSON values to Python objects and back, through JSON text and the
// interpreter's `json` module, and routed events to the dicts that
// Call.next_event() yields.

#include <Python.h>

#include <expected>
#include <optional>

#include <tavrin_control_client/event_kind.hpp>
#include <tavrin_control_client/json.hpp>

#include "bridge/control_error_py.hpp"
#include "bridge/task_context.hpp"
#include "capi/py_ref.hpp"

namespace tavrin_control {

// json.loads of the value's compact text (objects with keys in ascending
// order). Attached threads only; empty with the Python error set on failure.
[[nodiscard]] PyRef value_to_py(const tavrin_control_client::Value& value);

// json.loads of `text`, the compact text of a value. Attached threads only;
// empty with the Python error set on failure.
[[nodiscard]] PyRef json_text_to_py(std::string_view text);

// The JSON value of json.dumps(object); nullptr and None give null without
// touching `json`. Attached threads only. nullopt with the Python error set:
// errors of json.dumps propagate (TypeError for an object it cannot write),
// a text the reader refuses (NaN, Infinity, nesting beyond 128 levels) raises
// ValueError with the reader's message.
[[nodiscard]] std::optional<tavrin_control_client::Value> py_to_value(PyObject* object);

// {"kind": name, "payload": value_to_py(payload)}, built under the going-away
// guard, for callers on worker threads. nullopt: the guard declined and
// nothing was built; otherwise the dict or the error of building it.
[[nodiscard]] std::optional<std::expected<CrossThreadRef, PendingError>> event_to_py(
    const tavrin_control_client::EventKind& kind, const tavrin_control_client::Value& payload);
[[nodiscard]] std::optional<std::expected<CrossThreadRef, PendingError>> event_to_py(
    const tavrin_control_client::SipEvent& event);

// event_to_py's dict on a thread that is attached already; empty with the
// Python error set on failure.
[[nodiscard]] PyRef event_dict(std::string_view kind, const tavrin_control_client::Value& payload);

}  // namespace tavrin_control
