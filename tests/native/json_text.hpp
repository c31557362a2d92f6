#pragma once
// Test helpers: JSON text to value and back, failing the test on an error.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <tavrin_control_client/json.hpp>

namespace tavrin_test {

inline tavrin_control_client::Value parse(std::string_view text) {
  auto v = tavrin_control_client::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v ? *v : tavrin_control_client::Value();
}

inline std::string text_of(const tavrin_control_client::Value& v) {
  std::string out;
  EXPECT_TRUE(tavrin_control_client::write_json(v, out).has_value());
  return out;
}

}  // namespace tavrin_test
