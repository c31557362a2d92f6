/*
 * Builds the error texts used when records are read from JSON values, plus the basic field readers
 * that produce them. describe turns a value into a short phrase, passing strings through
 * append_lossy and append_quoted so that invalid UTF-8 and control characters cannot leak into a
 * message. The invalid_type, invalid_value, invalid_length, missing_field and unknown_variant
 * helpers wrap such phrases into std::unexpected results that a reader can return directly. The
 * readers text, u32, any and text_map check a value's kind and range, then return either the
 * converted value or one of those errors.
 */
#include "protocol/record_reader.hpp"

#include <cmath>
#include <format>
#include <limits>

#include "protocol/json_detail.hpp"
#include "protocol/utf8.hpp"

namespace tavrin_control_client::record {
namespace {

// A text inside an error message: bytes that are not valid UTF-8 become
// U+FFFD so that the message itself is always valid text.
void append_lossy(std::string_view s, std::string& out) {
  // ASCII bytes, control characters included, are copied unchanged here; append_quoted escapes
  // them afterwards.
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = utf8::valid_sequence_length(s.substr(i));
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
}

// The text between double quotes with ", \ and control characters escaped.
void append_quoted(std::string_view s, std::string& out) {
  out.push_back('"');
  // Cleaning into a temporary first means the escaping loop sees only valid UTF-8, and every byte
  // of a multibyte sequence (each 0x80 or more) falls to the default branch and is copied as is.
  std::string clean;
  append_lossy(s, clean);
  for (char ch : clean) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7F)
          out.append(std::format("\\u{{{:x}}}", c));
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
}

}  // namespace

std::string describe(const Value& v) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer: return std::format("integer `{}`", v.get<std::int64_t>());
    // Signed and unsigned integers are both described as "integer", so callers see the same
    // wording for either kind.
    case T::number_unsigned: return std::format("integer `{}`", v.get<std::uint64_t>());
    case T::number_float: {
      double d = v.get<double>();
      std::string out = "floating point `";
      // NaN and infinities get names here because append_double writes only finite numbers; 2.5
      // shows as floating point `2.5` and 1e20 as floating point `1e20`.
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d < 0 ? "-inf" : "inf";
      else
        append_double(d, out);
      out.push_back('`');
      return out;
    }
    case T::string: {
      std::string out = "string ";
      append_quoted(v.get_ref<const std::string&>(), out);
      return out;
    }
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
    case T::discarded: return "discarded value";
  }
  return "unknown value";
}

std::unexpected<std::string> invalid_type(const Value& v, std::string_view expected) {
  // For example, a signed 5 read where "a string" was expected gives "invalid type: integer `5`,
  // expected a string".
  return std::unexpected(std::format("invalid type: {}, expected {}", describe(v), expected));
}

std::unexpected<std::string> invalid_value(const Value& v, std::string_view expected) {
  return std::unexpected(std::format("invalid value: {}, expected {}", describe(v), expected));
}

std::unexpected<std::string> invalid_length(std::size_t length, std::string_view expected) {
  return std::unexpected(std::format("invalid length {}, expected {}", length, expected));
}

std::unexpected<std::string> missing_field(std::string_view name) {
  return std::unexpected(std::format("missing field `{}`", name));
}

// Only `name` is made lossy; the variant names are inserted as given. Three names a, b, c give
// "one of `a`, `b`, `c`", and two give "`a` or `b`".
std::unexpected<std::string> unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  std::string out = "unknown variant `";
  append_lossy(name, out);
  out += "`, expected ";
  if (variants.empty()) {
    out += "no variant";
  } else if (variants.size() == 1) {
    out += std::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    out += std::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i) out += ", ";
      out += std::format("`{}`", variants[i]);
    }
  }
  return std::unexpected(std::move(out));
}

Read<std::string> text(const Value& v) {
  // Only JSON strings are accepted; numbers and other kinds are never converted to text.
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get_ref<const std::string&>();
}

// A value within range may be held either unsigned or signed, so both kinds are checked. For
// example, 4294967296 and -1 are invalid values, while 1.0 is an invalid type because floats are
// not accepted.
Read<std::uint32_t> u32(const Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max()) return invalid_value(v, "u32");
    return static_cast<std::uint32_t>(u);
  }
  if (v.type() == Value::value_t::number_integer) {
    auto i = v.get<std::int64_t>();
    if (i < 0 || i > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return invalid_value(v, "u32");
    return static_cast<std::uint32_t>(i);
  }
  return invalid_type(v, "u32");
}

// Accepts every value and returns a copy of it.
Read<Value> any(const Value& v) { return v; }

// The first non-string member ends the read with that member's own description. The end() hint
// only saves work when keys arrive in ascending order; keys in any other order are still placed
// correctly.
Read<std::map<std::string, std::string>> text_map(const Value& v) {
  if (!v.is_object()) return invalid_type(v, "a map");
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : v.get_ref<const Value::object_t&>()) {
    if (!value.is_string()) return invalid_type(value, "a string");
    out.emplace_hint(out.end(), key, value.get_ref<const std::string&>());
  }
  return out;
}

}  // namespace tavrin_control_client::record
