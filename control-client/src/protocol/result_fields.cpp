/*
 * Reads single members of a reply's result leniently: instead of an error, it gives std::nullopt
 * when the result is not an object, the key is missing, or the value has the wrong kind or range.
 * member does the object check and the lookup, json_u64_field accepts both signed and unsigned
 * integers, and json_u32_field narrows that result.
 */
#include "protocol/result_fields.hpp"

#include <limits>

namespace tavrin_control_client {
namespace {

const Value* member(const Value& result, std::string_view key) {
  // Lookup happens only on objects, so a result of any other kind counts as having no members.
  if (!result.is_object()) return nullptr;
  auto it = result.find(key);
  return it == result.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> json_str_field(const Value& result, std::string_view key) {
  const Value* v = member(result, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> json_u64_field(const Value& result, std::string_view key) {
  const Value* v = member(result, key);
  if (!v) return std::nullopt;
  // Parsed texts keep non-negative integers unsigned; values built in code
  // may hold them signed.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    // A negative signed value falls through to none, as does a float such as 3.0.
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> json_u32_field(const Value& result, std::string_view key) {
  auto n = json_u64_field(result, key);
  // 4294967295 is returned, while 4294967296 gives none rather than a truncated value.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

}  // namespace tavrin_control_client
