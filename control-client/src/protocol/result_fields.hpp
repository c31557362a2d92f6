#pragma once
// Lenient reading of single members of a reply's result, for results that
// never fail for lack of fields: a value that is missing, null or of another
// type counts as absent, and a result that is not an object has no members.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tavrin_control_client/json.hpp>

namespace tavrin_control_client {

// The member's text when `result` is an object holding `key` with a string.
std::optional<std::string> json_str_field(const Value& result, std::string_view key);
// The member when it is a non-negative integer; a fraction, a negative
// number or any other kind gives none.
std::optional<std::uint64_t> json_u64_field(const Value& result, std::string_view key);
// As json_u64_field, and none from 4294967296 up.
std::optional<std::uint32_t> json_u32_field(const Value& result, std::string_view key);

}  // namespace tavrin_control_client
