#include <gtest/gtest.h>

#include <string>

#include <tavrin_control_client/token_check.hpp>

namespace tavrin_control_client {
namespace {

TEST(TokenCheck, AuthorizationValues) {
  const std::string token = "s3cret-T0ken";
  struct Case {
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"Bearer s3cret-T0ken", true},
      {"bearer s3cret-T0ken", true},
      {"BEARER s3cret-T0ken", false},
      {"BeArEr s3cret-T0ken", false},
      {"Bearer  s3cret-T0ken", false},   // two spaces
      {"Bearer\ts3cret-T0ken", false},   // tab instead of the space
      {"Bearer s3cret-T0ken ", false},   // anything after the token
      {"Bearer s3cret-T0kenX", false},
      {"Bearer Xs3cret-T0ken", false},   // or before it
      {" Bearer s3cret-T0ken", false},
      {"Bearer s3cret-T0keN", false},    // last byte differs
      {"Bearer S3cret-T0ken", false},    // first byte differs
      {"Bearer s3cret-T0ke", false},     // shorter
      {"Bearer ", false},
      {"Bearer", false},
      {"", false},
      {"Basic s3cret-T0ken", false},
      {"s3cret-T0ken", false},
      {std::string("Bearer s3cret-T0ken\0", 20), false},
      {"Bearer s3cret-T0ken\x7f", false},
      {"Bearer s3cret\x01-T0ken", false},
      {"Bearer s3cret-T0ken\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(authorization_presents(c.value, token), c.accepted) << '"' << c.value << '"';
}

TEST(TokenCheck, ByteRulesApplyToTheWholeValue) {
  // A tab is allowed inside the token, other control bytes never, so a token
  // that holds one can never be presented.
  EXPECT_TRUE(authorization_presents("Bearer a\tb", "a\tb"));
  EXPECT_FALSE(authorization_presents("Bearer a\nb", "a\nb"));
  EXPECT_FALSE(authorization_presents("Bearer caf\xc3\xa9", "caf\xc3\xa9"));
  // An empty configured token is presented by the scheme alone.
  EXPECT_TRUE(authorization_presents("Bearer ", ""));
}

TEST(TokenCheck, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  EXPECT_FALSE(constant_time_equal("", "a"));
  EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace
}  // namespace tavrin_control_client
