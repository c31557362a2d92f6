#pragma once
// A JSON value made into the Python objects json.loads would make of its
// compact text, by walking the value rather than through text: for the
// payloads of events, which a call reads by the thousand.

#include <Python.h>

#include <tavrin_control_client/json.hpp>

#include "capi/py_ref.hpp"

namespace tavrin_control {

// dict (keys in the value's order), list, str, int, float, True, False or
// None, as json.loads gives them for the value's text. Empty with no error
// set for a value the walk does not make (a string that is not valid UTF-8,
// a non-finite number, nesting deeper than any read value): the caller takes
// the text road, which reports it as it always has. Empty with the error set
// when Python fails (out of memory). Attached.
[[nodiscard]] PyRef walk_json_value(const tavrin_control_client::Value& value);

}  // namespace tavrin_control
