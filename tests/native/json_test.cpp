/*
 * Tests the JSON reader and writer over Value. For parse_json it covers the inputs accepted and
 * the compact text they are written back as, which number type each literal becomes, error
 * messages with line and column, and the 128-level nesting limit. For write_json it covers exact
 * bytes (key order and escapes), shortest round-trip doubles, and refusal of non-finite numbers,
 * invalid UTF-8 and binary values. The helpers `write` and `parse_error` turn each outcome into
 * text, so every table compares strings only.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <tavrin_control_client/json.hpp>

namespace tavrin_control_client {
namespace {

// A writer error fails the current test but still returns whatever was appended.
std::string write(const Value& v) {
  std::string out;
  auto r = write_json(v, out);
  EXPECT_TRUE(r.has_value()) << r.error();
  return out;
}

// Returns the reader's error text. An input that parses unexpectedly shows up instead as "parsed:
// " and its written value.
std::string parse_error(std::string_view text) {
  auto v = parse_json(text);
  if (v) return "parsed: " + write(*v);
  return v.error();
}

// Input text -> the compact text it is written back as.
struct ParseCase {
  std::string_view input;
  std::string_view written;
};

TEST(ParseJson, ReadsValuesAndWritesThemBackCompactly) {
  const ParseCase cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"\t\r\nfalse\n", "false"},
      {"0", "0"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"1.0", "1.0"},
      {"1E2", "100.0"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"2.5e+3", "2500.0"},
      {"[1, 2.5, null, true]", "[1,2.5,null,true]"},
      {R"({"b": 1, "a": {"d": [], "c": {}}})", R"({"a":{"c":{},"d":[]},"b":1})"},
      {R"({"k": 1, "k": 2})", R"({"k":2})"},
      {R"({"k": [1], "j": 0, "k": "last"})", R"({"j":0,"k":"last"})"},
      {R"("\" \\ \/ \b \f \n \r \t")", R"("\" \\ / \b \f \n \r \t")"},
      {R"("\u0041\u00e9\u20AC\ud83d\ude00")", "\"A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {R"("\u0000\u001F")", R"("\u0000\u001f")"},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\"\x7F\"", "\"\x7F\""},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.input);
    ASSERT_TRUE(v.has_value()) << c.input << ": " << v.error();
    EXPECT_EQ(write(*v), c.written) << c.input;
  }
}

TEST(ParseJson, KeepsIntegersExactAndEverythingElseAsDouble) {
  struct TypeCase {
    std::string_view input;
    Value::value_t type;
  };
  // "-0" is typed number_unsigned, the same as "0".
  const TypeCase cases[] = {
      {"0", Value::value_t::number_unsigned},
      {"18446744073709551615", Value::value_t::number_unsigned},
      {"-1", Value::value_t::number_integer},
      {"-9223372036854775808", Value::value_t::number_integer},
      {"18446744073709551616", Value::value_t::number_float},
      {"-9223372036854775809", Value::value_t::number_float},
      {"1.0", Value::value_t::number_float},
      {"1e0", Value::value_t::number_float},
      {"-0", Value::value_t::number_unsigned},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.input);
    ASSERT_TRUE(v.has_value()) << c.input;
    EXPECT_EQ(v->type(), c.type) << c.input;
  }
  // The largest u64 and the smallest i64 are kept exactly, not rounded through double.
  EXPECT_EQ(parse_json("18446744073709551615")->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_json("-9223372036854775808")->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
}

TEST(ParseJson, ReportsErrorsWithLineAndColumn) {
  struct ErrorCase {
    std::string_view input;
    std::string_view error;
  };
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"1\n\n  2", "trailing characters at line 3 column 3"},
      {"[1,\n2,\n]", "trailing comma at line 3 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"-Infinity", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e309", "number out of range at line 1 column 8"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\ude00")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {R"("\ud83d")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xFF\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xC3\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},          // overlong '/'
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // above U+10FFFF
      {"{\"\xFF\":1}", "invalid UTF-8 in string at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.error) << c.input;
}

// 128 nested arrays or objects are accepted. The 129th opening bracket is refused at its own
// column: 129 for arrays, and one past the 128 `{"a":` prefixes for objects.
TEST(ParseJson, LimitsNestingTo128Levels) {
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(parse_json(nested(128, '[', ']')).has_value());
  EXPECT_EQ(parse_error(nested(129, '[', ']')), "recursion limit exceeded at line 1 column 129");

  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parse_json(objects + "1" + std::string(128, '}')).has_value());
  EXPECT_EQ(parse_error(objects + "{}" + std::string(128, '}')),
            "recursion limit exceeded at line 1 column " + std::to_string(objects.size() + 1));

  // Far beyond the limit: refused without exhausting the stack.
  EXPECT_TRUE(parse_error(std::string(1'000'000, '[')).starts_with("recursion limit exceeded"));
}

TEST(WriteJson, WritesExactBytes) {
  struct WriteCase {
    Value value;
    std::string_view text;
  };
  // Keys are inserted as b, a, é, Z and written in byte order: "Z" (0x5A) comes before the
  // lowercase keys, and é (leading byte 0xC3) comes last.
  Value built = Value::object();
  built["b"] = 1;
  built["a"] = 2;
  built["\xC3\xA9"] = 3;
  built["Z"] = 4;
  // Only quote, backslash and control characters are escaped. "/", DEL, U+2028 and four-byte
  // characters are written raw.
  const WriteCase cases[] = {
      {Value(nullptr), "null"},
      {Value(true), "true"},
      {Value(std::int64_t{-42}), "-42"},
      {Value(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {built, "{\"Z\":4,\"a\":2,\"b\":1,\"\xC3\xA9\":3}"},
      {Value::array({1, "x", nullptr, Value::object()}), R"([1,"x",null,{}])"},
      {Value("q\"b\\s/"), R"("q\"b\\s/")"},
      {Value("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
      {Value(std::string("\x00\x01\x1f", 3)), R"("\u0000\u0001\u001f")"},
      {Value("\x7F \xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80"), "\"\x7F \xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.value), c.text);
}

TEST(WriteJson, WritesDoublesInShortestRoundTripForm) {
  struct DoubleCase {
    double value;
    std::string_view text;
  };
  // Whole values below 1e16 print as plain decimals ending in ".0", and from 1e16 up they switch
  // to exponent form without ".0". Small values print plainly down to 1e-5, and from 1e-6 down
  // they use an exponent. Each value uses the fewest digits that read back to the same double,
  // e.g. 1.0/3.0 gives sixteen 3s.
  const DoubleCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {-1e100, "-1e100"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {18446744073709551616.0, "1.8446744073709552e19"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(Value(c.value)), c.text);
    // What is written reads back as the same double.
    auto back = parse_json(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(back->get<double>(), c.value) << c.text;
    EXPECT_EQ(std::signbit(back->get<double>()), std::signbit(c.value)) << c.text;
  }
}

TEST(WriteJson, RefusesWhatIsNotJson) {
  Value bad_key = Value::object();
  bad_key["\xFF"] = 1;
  struct ErrorCase {
    Value value;
    std::string_view error;
  };
  // Refusals cover NaN and both infinities, including one nested in an array; truncated and
  // surrogate UTF-8 in string values and in object keys; and binary values. Each has its own fixed
  // message.
  const ErrorCase cases[] = {
      {Value(std::numeric_limits<double>::quiet_NaN()), "cannot write a non-finite number"},
      {Value::array({1, std::numeric_limits<double>::infinity()}), "cannot write a non-finite number"},
      {Value(-std::numeric_limits<double>::infinity()), "cannot write a non-finite number"},
      {Value("ok\xC3"), "string is not valid UTF-8"},
      {Value("\xED\xA0\x80"), "string is not valid UTF-8"},
      {bad_key, "object key is not valid UTF-8"},
      {Value::binary({1, 2}), "cannot write a binary value"},
  };
  for (const auto& c : cases) {
    std::string out;
    auto r = write_json(c.value, out);
    ASSERT_FALSE(r.has_value()) << out;
    EXPECT_EQ(r.error(), c.error);
  }
}

// `write_json_string` does not refuse bad bytes: the invalid \xFF becomes U+FFFD (EF BF BD), the
// quote and newline are escaped, and é is copied through. The result is appended after "prefix:",
// and `substr(7)` skips those seven characters to check that the literal alone parses.
TEST(WriteJson, StringLiteralReplacesInvalidBytesAndAppends) {
  std::string out = "prefix:";
  write_json_string("a\"\xFF\n\xC3\xA9", out);
  EXPECT_EQ(out, "prefix:\"a\\\"\xEF\xBF\xBD\\n\xC3\xA9\"");
  EXPECT_TRUE(parse_json(out.substr(7)).has_value());
}

}  // namespace
}  // namespace tavrin_control_client
