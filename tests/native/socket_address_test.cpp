#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <tavrin_control_client/socket_address.hpp>

namespace tavrin_control_client {
namespace {

TEST(SocketAddress, TextFormRoundTrips) {
  // Each text is already in the standard form, so parsing and writing it
  // again gives it back unchanged.
  const char* cases[] = {
      "0.0.0.0:8790",
      "127.0.0.1:0",
      "255.255.255.255:65535",
      "[::]:8790",
      "[::1]:9090",
      "[2001:db8::1]:80",
      "[2001:db8:0:1:1:1:1:1]:80",  // a single zero group is not compressed
      "[2001:0:0:1::1]:80",         // the longer run is, not the first
      "[1::1:0:0:1]:80",            // equal runs: the first one
      "[fe80::1%2]:5060",
      "[::ffff:192.0.2.1]:7",
  };
  for (const char* text : cases) {
    auto parsed = parse_socket_address(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(to_string(*parsed), text);
  }
}

TEST(SocketAddress, ParsesToTheRightAddress) {
  auto v4 = parse_socket_address("192.0.2.10:8790");
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, SocketAddress::v4({192, 0, 2, 10}, 8790));
  auto v6 = parse_socket_address("[fe80::a:0%3]:1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->family, SocketAddress::Family::v6);
  EXPECT_EQ(v6->scope_id, 3u);
  EXPECT_EQ(v6->port, 1);
  EXPECT_EQ(v6->bytes[0], 0xfe);
  EXPECT_EQ(v6->bytes[13], 0x0a);
  EXPECT_EQ(to_string(*v6), "[fe80::a:0%3]:1");
  // A zero zone index is not shown.
  EXPECT_EQ(to_string(*parse_socket_address("[fe80::1%0]:1")), "[fe80::1]:1");
  EXPECT_EQ(to_string(SocketAddress::v4_unspecified(8790)), "0.0.0.0:8790");
}

TEST(SocketAddress, RefusesWhatIsNotALiteralAddressWithPort) {
  const char* cases[] = {
      "",
      "localhost:8790",
      "example.com:80",
      "127.0.0.1",
      "127.0.0.1:",
      "127.0.0.1:65536",
      "127.0.0.1:-1",
      "127.0.0.1:+80",
      "127.0.0.1:80 ",
      " 127.0.0.1:80",
      "127.0.0.01:80",
      "127.0.0:80",
      "1.2.3.4.5:80",
      "::1:80",
      "[::1]",
      "[::1]:",
      "[::1]80",
      "[::1:80",
      "[127.0.0.1]:80",
      "[fe80::1%eth0]:80",
      "[fe80::1%]:80",
      "[]:80",
      "[::1]:123456",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_socket_address(text)) << '"' << text << '"';
}

}  // namespace
}  // namespace tavrin_control_client
