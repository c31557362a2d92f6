#pragma once
// The declarative record reader shared by every frame and typed result.
//
// A record is read from a JSON object by key (exact keys, unknown keys
// skipped, required / optional / defaulted fields, null only for optional
// ones) or from a JSON array by position (a trailing element may be missing
// only where its field has a default; a longer array is an error). Error
// texts follow the forms "missing field `x`", "invalid type: D, expected E",
// "invalid value: D, expected E", "invalid length N, expected E" and
// "unknown variant `x`, expected E".

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tavrin_control_client/json.hpp>

namespace tavrin_control_client::record {

template <class T>
using Read = std::expected<T, std::string>;

// "null", "boolean `true`", "integer `-1`", "floating point `1.0`",
// "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

std::unexpected<std::string> invalid_type(const Value& v, std::string_view expected);
std::unexpected<std::string> invalid_value(const Value& v, std::string_view expected);
std::unexpected<std::string> invalid_length(std::size_t length, std::string_view expected);
std::unexpected<std::string> missing_field(std::string_view name);
std::unexpected<std::string> unknown_variant(std::string_view name, std::span<const std::string_view> variants);

// Field readers.
Read<std::string> text(const Value& v);                              // "a string"
Read<std::uint32_t> u32(const Value& v);                             // "u32"
Read<Value> any(const Value& v);                                     // every value
Read<std::map<std::string, std::string>> text_map(const Value& v);   // "a map" of strings

template <auto ReadItem>
auto list(const Value& v) -> Read<std::vector<typename decltype(ReadItem(v))::value_type>> {
  using Item = typename decltype(ReadItem(v))::value_type;
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<Item> items;
  items.reserve(v.size());
  for (const auto& element : v.get_ref<const Value::array_t&>()) {
    auto item = ReadItem(element);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

// An enumeration: a string naming a variant, or an object with exactly one
// key naming a variant and a null value.
template <class E, std::size_t N>
Read<E> enumeration(const Value& v, const std::array<std::string_view, N>& names) {
  auto lookup = [&](std::string_view name) -> Read<E> {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == name) return static_cast<E>(i);
    return unknown_variant(name, names);
  };
  if (v.is_string()) return lookup(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) return invalid_value(v, "map with a single key");
    const auto& [name, inner] = *v.get_ref<const Value::object_t&>().begin();
    auto e = lookup(name);
    if (!e) return e;
    if (!inner.is_null()) return invalid_type(inner, "unit variant");
    return e;
  }
  return invalid_type(v, "string or map");
}

enum class Presence {
  required,  // must be seen; null is a type error unless the reader takes null
  optional,  // absent when missing or null; must still stand in an array
  optional_defaulted,  // absent when missing or null, also at the end of an array
  defaulted, // the record's default when missing; null is a type error
};

template <class R>
struct Field {
  std::string_view name;
  Presence presence;
  Read<void> (*read)(const Value&, R&);
};

template <class M>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
  using record = R;
};

template <auto Member, auto ReadValue>
Read<void> assign(const Value& v, typename member_of<decltype(Member)>::record& r) {
  auto x = ReadValue(v);
  if (!x) return std::unexpected(std::move(x.error()));
  r.*Member = std::move(*x);
  return {};
}

template <auto Member, auto ReadValue>
constexpr Field<typename member_of<decltype(Member)>::record> field(std::string_view name, Presence presence) {
  return {name, presence, &assign<Member, ReadValue>};
}

// `description` is the record's expectation text, e.g. "struct ReplyFrame".
template <class R, std::size_t N>
Read<R> read(const Value& v, std::string_view description, const std::array<Field<R>, N>& fields) {
  R r{};
  auto read_one = [&](const Field<R>& f, const Value& value) -> Read<void> {
    if ((f.presence == Presence::optional || f.presence == Presence::optional_defaulted) && value.is_null()) return {};
    return f.read(value, r);
  };
  if (v.is_object()) {
    std::array<bool, N> seen{};
    for (const auto& [key, value] : v.get_ref<const Value::object_t&>()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].name != key) continue;
        seen[i] = true;
        if (auto ok = read_one(fields[i], value); !ok) return std::unexpected(std::move(ok.error()));
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i] && fields[i].presence == Presence::required) return missing_field(fields[i].name);
    return r;
  }
  if (v.is_array()) {
    const auto& elements = v.get_ref<const Value::array_t&>();
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= elements.size()) {
        if (fields[i].presence == Presence::defaulted || fields[i].presence == Presence::optional_defaulted) continue;
        return invalid_length(elements.size(), std::string(description) + " with " + std::to_string(N) + " elements");
      }
      if (auto ok = read_one(fields[i], elements[i]); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (elements.size() > N) return invalid_length(elements.size(), "fewer elements in array");
    return r;
  }
  return invalid_type(v, description);
}

}  // namespace tavrin_control_client::record
