// Recursive-descent JSON reader building nlohmann::json values under our own
// rules (see json.hpp). Errors carry the line and column of the fault: line
// 1-based, column = bytes of that line up to and including the offending byte
// (up to the end of the text for a premature end).

#include <charconv>
#include <cstdint>
#include <format>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include <tavrin_control_client/json.hpp>

#include "protocol/utf8.hpp"

namespace tavrin_control_client {
namespace {

// Nesting limit. Each array or object takes one level, so 128 nested arrays are accepted and the
// 129th opening bracket fails with "recursion limit exceeded".
constexpr int max_depth = 128;

// Reads one whole text from position 0, with pos_ only moving forward. Each read_* returns false
// after storing its message in error_, which run() hands back.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<Value, std::string> run() {
    skip_ws();
    Value v;
    if (!read_value(v, max_depth)) return std::unexpected(std::move(error_));
    skip_ws();
    // Whitespace may surround the value, but nothing else may follow it, so "1 2" fails at the 2.
    if (pos_ != text_.size()) return fail_at(pos_, "trailing characters");
    return v;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;

  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  void skip_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      // Only the four JSON whitespace bytes are skipped.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // `at` is the index of the offending byte, or text_.size() at the end.
  std::unexpected<std::string> fail_at(std::size_t at, std::string_view what) {
    std::size_t line = 1, line_start = 0;
    std::size_t limit = at < text_.size() ? at : text_.size();
    for (std::size_t i = 0; i < limit; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    // At the end of the text, the column is the last line's length, e.g. 3 for "[1,", pointing at
    // its last byte rather than one past it.
    std::size_t column = (at < text_.size() ? at + 1 : text_.size()) - line_start;
    return std::unexpected(std::format("{} at line {} column {}", what, line, column));
  }

  // Stores the message for run() and returns false, so callers can return its result directly.
  bool fail(std::size_t at, std::string_view what) {
    error_ = std::move(fail_at(at, what).error());
    return false;
  }

  bool eof_error(std::string_view what) { return fail(text_.size(), what); }

  bool read_value(Value& out, int depth) {
    // Dispatches on the first byte. A number may start only with '-' or a digit, so "+1" and ".5"
    // give "expected value".
    if (at_end()) return eof_error("EOF while parsing a value");
    switch (text_[pos_]) {
      case 'n': return read_literal("null", out, Value(nullptr));
      case 't': return read_literal("true", out, Value(true));
      case 'f': return read_literal("false", out, Value(false));
      case '"': {
        std::string s;
        if (!read_string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case '[': return read_array(out, depth);
      case '{': return read_object(out, depth);
      default:
        if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) return read_number(out);
        return fail(pos_, "expected value");
    }
  }

  bool read_literal(std::string_view word, Value& out, Value v) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      // A cut-off literal such as "tru" is an EOF error; a wrong byte is reported at that byte.
      if (pos_ + i >= text_.size()) return eof_error("EOF while parsing a value");
      if (text_[pos_ + i] != word[i]) return fail(pos_ + i, "expected ident");
    }
    pos_ += word.size();
    out = std::move(v);
    return true;
  }

  bool read_array(Value& out, int depth) {
    // depth is the number of levels still allowed; it is checked before the bracket is consumed,
    // so the error points at the bracket.
    if (depth == 0) return fail(pos_, "recursion limit exceeded");
    ++pos_;  // '['
    out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    skip_ws();
    if (at_end()) return eof_error("EOF while parsing a list");
    if (text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      Value item;
      if (!read_value(item, depth - 1)) return false;
      items.push_back(std::move(item));
      skip_ws();
      if (at_end()) return eof_error("EOF while parsing a list");
      char c = text_[pos_];
      if (c == ']') {
        ++pos_;
        return true;
      }
      if (c != ',') return fail(pos_, "expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (at_end()) return eof_error("EOF while parsing a value");
      // After a comma, the next byte may not close the list, so "[1,]" is refused.
      if (text_[pos_] == ']') return fail(pos_, "trailing comma");
    }
  }

  bool read_object(Value& out, int depth) {
    if (depth == 0) return fail(pos_, "recursion limit exceeded");
    ++pos_;  // '{'
    out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    skip_ws();
    if (at_end()) return eof_error("EOF while parsing an object");
    if (text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (at_end()) return eof_error("EOF while parsing an object");
      // Keys must be quoted strings.
      if (text_[pos_] != '"') return fail(pos_, "key must be a string");
      std::string key;
      if (!read_string(key)) return false;
      skip_ws();
      if (at_end()) return eof_error("EOF while parsing an object");
      if (text_[pos_] != ':') return fail(pos_, "expected `:`");
      ++pos_;
      skip_ws();
      Value item;
      if (!read_value(item, depth - 1)) return false;
      // A repeated key keeps its last value.
      members.insert_or_assign(std::move(key), std::move(item));
      skip_ws();
      if (at_end()) return eof_error("EOF while parsing an object");
      char c = text_[pos_];
      if (c == '}') {
        ++pos_;
        return true;
      }
      if (c != ',') return fail(pos_, "expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (at_end()) return eof_error("EOF while parsing an object");
      if (text_[pos_] == '}') return fail(pos_, "trailing comma");
    }
  }

  // Gives the value of a hex digit of either case, or -1 for any other byte.
  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; pos_ is at the first digit.
  bool read_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return eof_error("EOF while parsing a string");
      int d = hex_digit(text_[pos_]);
      if (d < 0) return fail(pos_, "invalid escape");
      // Digits accumulate most significant first, so "00e9" gives 0xE9.
      out = out * 16 + static_cast<std::uint32_t>(d);
      ++pos_;
    }
    return true;
  }

  bool read_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      // Copy a run of plain ASCII bytes at once.
      std::size_t run = pos_;
      while (run < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[run]);
        // The run stops at every byte that needs handling of its own: the closing quote, a
        // backslash, a control byte, or any byte at or above 0x80.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (at_end()) return eof_error("EOF while parsing a string");
      unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw control bytes must be escaped inside strings, so a literal tab or newline is an error.
      if (c < 0x20) return fail(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        // Non-ASCII bytes are copied as they are only when they form one whole valid UTF-8
        // sequence; a length of 0 means they do not.
        std::size_t len = utf8::valid_sequence_length(text_.substr(pos_));
        if (len == 0) return fail(pos_, "invalid UTF-8 in string");
        out.append(text_.data() + pos_, len);
        pos_ += len;
        continue;
      }
      // Backslash.
      ++pos_;
      if (at_end()) return eof_error("EOF while parsing a string");
      char e = text_[pos_];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          ++pos_;
          std::uint32_t cp = 0;
          if (!read_hex4(cp)) return false;
          // The error position pos_ - 1 is the last hex digit of the escape.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(pos_ - 1, "lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A leading surrogate must be followed by an escaped trailing one.
            if (at_end()) return eof_error("EOF while parsing a string");
            if (text_[pos_] != '\\') return fail(pos_, "unexpected end of hex escape");
            if (pos_ + 1 >= text_.size()) return eof_error("EOF while parsing a string");
            if (text_[pos_ + 1] != 'u') return fail(pos_ + 1, "unexpected end of hex escape");
            pos_ += 2;
            std::uint32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail(pos_ - 1, "lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          // Written as UTF-8. The continue skips the ++pos_ below because read_hex4 has already
          // moved past the digits.
          utf8::append(cp, out);
          continue;
        }
        default: return fail(pos_, "invalid escape");
      }
      // Steps over the one-character escape letter.
      ++pos_;
    }
  }

  bool read_number(Value& out) {
    std::size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (at_end()) return eof_error("EOF while parsing a value");
    std::size_t int_start = pos_;
    // A leading zero must stand alone, so "01" fails at the 1, while "0.5" and "0e3" pass.
    if (text_[pos_] == '0') {
      ++pos_;
      if (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') return fail(pos_, "invalid number");
    } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
      while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    } else {
      return fail(pos_, "invalid number");
    }
    std::size_t int_end = pos_;
    bool is_float = false;
    std::size_t frac_start = 0, frac_end = 0;
    if (!at_end() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      frac_start = pos_;
      if (at_end()) return eof_error("EOF while parsing a value");
      // The dot needs at least one digit after it, so "1." and "1.e5" fail.
      if (text_[pos_] < '0' || text_[pos_] > '9') return fail(pos_, "invalid number");
      while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      frac_end = pos_;
    }
    std::int64_t exponent = 0;
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      bool exp_negative = false;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        exp_negative = text_[pos_] == '-';
        ++pos_;
      }
      if (at_end()) return eof_error("EOF while parsing a value");
      if (text_[pos_] < '0' || text_[pos_] > '9') return fail(pos_, "invalid number");
      while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        // Saturate: anything this large is out of any double's range anyway.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[pos_] - '0');
        ++pos_;
      }
      if (exp_negative) exponent = -exponent;
    }
    // The literal is the whole matched text, sign included, and is handed to from_chars as it is.
    std::string_view literal = text_.substr(start, pos_ - start);

    // Integers try the exact 64-bit types first: negative ones as int64, the rest as uint64. So
    // 18446744073709551615 stays an integer, and 18446744073709551616 falls through to double.
    if (!is_float) {
      if (negative) {
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), i);
        if (ec == std::errc{} && p == literal.data() + literal.size()) {
          // "-0" is the integer zero, stored like every non-negative integer.
          out = i == 0 ? Value(std::uint64_t{0}) : Value(i);
          return true;
        }
      } else {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), u);
        if (ec == std::errc{} && p == literal.data() + literal.size()) {
          out = Value(u);
          return true;
        }
      }
      // Outside the 64-bit ranges: a double.
    }

    double d = 0;
    auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Decide between overflow (an error) and underflow (a signed zero) by
      // the decimal exponent of the first significant digit.
      std::int64_t magnitude = 0;
      bool found = false;
      for (std::size_t i = int_start; i < int_end; ++i) {
        if (text_[i] != '0') {
          // magnitude counts the integer digits from the first non-zero one, so "120e400" gives 3.
          magnitude = static_cast<std::int64_t>(int_end - i);
          found = true;
          break;
        }
      }
      if (!found && frac_start != 0) {
        for (std::size_t i = frac_start; i < frac_end; ++i) {
          if (text_[i] != '0') {
            // In the fraction, magnitude is minus the zeros before the first significant digit, so
            // "0.001e-400" gives -2.
            magnitude = -static_cast<std::int64_t>(i - frac_start);
            found = true;
            break;
          }
        }
      }
      // Overflow when magnitude + exponent > 0, reported at the number's last byte. "120e400"
      // gives 403 and fails; "0.001e-400" gives -402 and becomes 0.0, or -0.0 with a leading
      // minus.
      if (found && magnitude + exponent > 0) return fail(pos_ - 1, "number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || p != literal.data() + literal.size()) {
      // Any other from_chars failure, or a parse that stops short of the literal, is reported at
      // the number's first byte.
      return fail(start, "invalid number");
    }
    out = Value(d);
    return true;
  }
};

}  // namespace

// Parses one complete JSON text into a Value, or gives the error message with its line and column.
std::expected<Value, std::string> parse_json(std::string_view text) { return Reader(text).run(); }

}  // namespace tavrin_control_client
