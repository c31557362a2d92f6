// The compact JSON writer. nlohmann's dump is not used: its escapes and
// number forms are not ours.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include <tavrin_control_client/json.hpp>

#include "protocol/json_detail.hpp"
#include "protocol/utf8.hpp"

namespace tavrin_control_client {
namespace {

// Indexed by one nibble (0 to 15), so a control byte such as 0x1F is written as the hex digits
// "1f".
constexpr char hex_digits[] = "0123456789abcdef";

// Returns false at the first byte that is not valid UTF-8 when `strict`;
// otherwise writes U+FFFD for each such byte.
bool append_string(std::string_view s, std::string& out, bool strict) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Finds the longest run of bytes needing no escaping (printable ASCII other than a quote or
    // backslash) so that the run is copied with a single append.
    std::size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    // After a run, either the input is used up or s[i] is a quote, backslash, control byte or
    // non-ASCII byte; the end case must leave before s[i] is read.
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = utf8::valid_sequence_length(s.substr(i));
      if (len == 0) {
        if (strict) return false;
        // The lenient path writes U+FFFD as its three UTF-8 bytes and resumes at the very next
        // byte. A continuation byte that follows is then judged again on its own, and fails too.
        out.append("\xEF\xBF\xBD");
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(hex_digits[c >> 4]);
        out.push_back(hex_digits[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
  return true;
}

template <class Int>
void append_integer(Int v, std::string& out) {
  // 24 characters hold the 20 digits of the largest uint64 value, or an int64 value with its sign.
  std::array<char, 24> buf;
  auto [p, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), p);
}

// Recursive writer in which containers add their own brackets and commas. The first error from any
// depth is returned at once, leaving `out` partly written.
std::expected<void, std::string> write_value(const Value& v, std::string& out) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::null: out.append("null"); return {};
    case T::boolean: out.append(v.get<bool>() ? "true" : "false"); return {};
    case T::number_integer: append_integer(v.get<std::int64_t>(), out); return {};
    case T::number_unsigned: append_integer(v.get<std::uint64_t>(), out); return {};
    case T::number_float: {
      double d = v.get<double>();
      // NaN and infinities have no JSON form, so they are refused.
      if (!std::isfinite(d)) return std::unexpected(std::string("cannot write a non-finite number"));
      append_double(d, out);
      return {};
    }
    case T::string:
      // Strings and object keys are always written in strict mode, so invalid UTF-8 fails the
      // whole value instead of being replaced.
      if (!append_string(v.get_ref<const std::string&>(), out, true))
        return std::unexpected(std::string("string is not valid UTF-8"));
      return {};
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto r = write_value(item, out); !r) return r;
      }
      out.push_back(']');
      return {};
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_string(key, out, true)) return std::unexpected(std::string("object key is not valid UTF-8"));
        out.push_back(':');
        if (auto r = write_value(item, out); !r) return r;
      }
      out.push_back('}');
      return {};
    }
    case T::binary: return std::unexpected(std::string("cannot write a binary value"));
    case T::discarded: return std::unexpected(std::string("cannot write a discarded value"));
  }
  return std::unexpected(std::string("cannot write an unknown value"));
}

}  // namespace

// Writes a finite double from its shortest round-trip digits: in plain decimal when the decimal
// exponent is from -5 to 15, and in exponent form otherwise. The output always has a point or an
// exponent, so it reads back as a float.
void append_double(double d, std::string& out) {
  // Zero is handled first because its sign is visible only through signbit, since -0.0 == 0 is
  // true.
  if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
  std::array<char, 40> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  // atoi accepts the sign, so exponent texts such as "+02" and "-07" give 2 and -7.
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string digits;
  digits.reserve(mantissa.size());
  // Removing the point leaves only the significant digits, for example "1.2345e+02" gives digits
  // "12345" and exponent 2.
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);

  if (negative) out.push_back('-');
  if (exponent >= -5 && exponent < 16) {
    if (exponent >= 0) {
      // whole is the number of digits before the point. For 123.45, whole is 3, giving "123.45";
      // for 1000, the digits are "1" and whole is 4, giving "1" + "000" + ".0".
      std::size_t whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out.append(digits);
        out.append(whole - digits.size(), '0');
        out.append(".0");
      } else {
        out.append(digits, 0, whole);
        out.push_back('.');
        out.append(digits, whole);
      }
    } else {
      // For exponent -3 and digits "123", this writes "0." followed by two zeros and then "123",
      // giving 0.00123.
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits);
    }
    return;
  }
  // For example, 1.5e20 becomes "1.5e20" and 1e-7 becomes "1e-7". append_integer writes no plus
  // sign and no leading zeros.
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  append_integer(exponent, out);
}

std::expected<void, std::string> write_json(const Value& v, std::string& out) { return write_value(v, out); }

// Lenient mode never fails, so its result is dropped.
void write_json_string(std::string_view s, std::string& out) { append_string(s, out, false); }

// Used by CommandFrame::serialize: the strict form of write_json_string.
bool write_json_string_strict(std::string_view s, std::string& out) { return append_string(s, out, true); }

}  // namespace tavrin_control_client
