#pragma once
// Checks shared by the verb methods (transfer, bridge and route, dial,
// originate): privacy, target-or-aor, header dicts, text items of a dict and
// on_peer_hangup, plus the bare conversions that checks make of values found
// inside a dict. Every function runs attached and reports failure by
// returning false (or nullopt) with the Python error set.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tavrin_control_client/verbs/bridge_route.hpp>
#include <tavrin_control_client/verbs/header_list.hpp>
#include <tavrin_control_client/verbs/transfer.hpp>

#include "capi/py_ref.hpp"

namespace tavrin_control {

// ValueError with `message`; returns false.
bool raise_value_error(std::string_view message);
// ValueError with `prefix` followed by `text` in debug quoting; returns false.
bool raise_value_error_quoting(std::string_view prefix, std::string_view text);

// Conversions of a value read from inside a dict, not tied to a parameter;
// `what` names it in the message ("header name", "session_timer 'expires'").
// Text: a str (or str subclass); TypeError otherwise. Integers: as the binder
// converts them, TypeError for a non-integer, OverflowError outside 0..max.
// Booleans: as the binder converts them.
[[nodiscard]] bool bare_text(std::string_view what, PyObject* object, std::string& out);
[[nodiscard]] bool bare_unsigned(std::string_view what, PyObject* object, unsigned long long max,
                                 unsigned long long& out);
[[nodiscard]] bool bare_bool(std::string_view what, PyObject* object, bool& out);

// Absent: absent. Exactly "allowed" or "restricted"; anything else raises
// "<verb> privacy must be ...".
[[nodiscard]] bool check_privacy(std::string_view verb, const std::optional<std::string>& privacy,
                                 std::optional<tavrin_control_client::Privacy>& out);

// Neither given: no target; one given: that TargetSpec; both: raises
// "<verb> takes a target URI or aor=, not both". Texts are not looked at.
[[nodiscard]] bool check_target_or_aor(std::string_view verb, std::optional<std::string> target,
                                       std::optional<std::string> aor,
                                       std::optional<tavrin_control_client::TargetSpec>& out);

// A dict (or dict subclass) of str -> str, read in its own order from the
// dict itself; anything else raises "<name> must be a dict of str -> str".
[[nodiscard]] bool parse_headers(std::string_view name, PyObject* object, tavrin_control_client::HeaderList& out);

// The text under `key` of `dict`, looked up in the dict itself: absent when
// missing or None, the text of a str, TypeError otherwise.
[[nodiscard]] bool dict_str_item(PyObject* dict, std::string_view key, std::optional<std::string>& out);

// Absent: absent; exactly "hangup" or "hold"; anything else raises.
[[nodiscard]] bool parse_on_peer_hangup(const std::optional<std::string>& text,
                                        std::optional<tavrin_control_client::OnPeerHangup>& out);

// The item under `key` of a dict, looked up in the dict itself, or empty;
// false with the error of a failing lookup.
[[nodiscard]] bool dict_item(PyObject* dict, std::string_view key, PyRef& out);

}  // namespace tavrin_control
