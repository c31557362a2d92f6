#pragma once
// The one owner of reading and writing JSON text. Everything else in the
// library goes through these three functions.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin_control_client {

// Objects are std::map, so keys iterate (and are written) in ascending byte order.
using Value = nlohmann::json;

// Parses one JSON text. A repeated key keeps its last value; nesting is
// limited to 128 levels; only space, tab, LF and CR may follow the value.
// Non-negative integers that fit u64 become number_unsigned, negative ones
// that fit i64 number_integer, every other number a double. Every error text
// ends with " at line L column C".
std::expected<Value, std::string> parse_json(std::string_view text);

// Appends the compact text of `v` to `out`. Fails (leaving `out` with a
// partial value appended) for a non-finite double, a string or key that is
// not valid UTF-8, or a binary/discarded value.
std::expected<void, std::string> write_json(const Value& v, std::string& out);

// Appends one JSON string literal. Bytes that are not valid UTF-8 are written
// as U+FFFD, so the output is always valid JSON; use write_json to have them
// reported instead.
void write_json_string(std::string_view s, std::string& out);

}  // namespace tavrin_control_client
