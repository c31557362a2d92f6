#pragma once
// A literal socket address (IPv4 or IPv6 address and a port) and its text
// form: "192.0.2.1:8790", "[2001:db8::1]:8790", "[fe80::1%2]:8790".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin_control_client {

struct SocketAddress {
  enum class Family { v4, v6 };

  Family family = Family::v4;
  // For v4 the first four bytes hold the address; the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};
  std::uint32_t scope_id = 0;  // v6 only
  std::uint16_t port = 0;

  static SocketAddress v4(std::array<std::uint8_t, 4> address, std::uint16_t port);
  static SocketAddress v6(std::array<std::uint8_t, 16> address, std::uint16_t port, std::uint32_t scope_id = 0);
  // All IPv4 interfaces.
  static SocketAddress v4_unspecified(std::uint16_t port);

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// IPv4 in dotted decimal, IPv6 in brackets (its compressed lower-case form,
// "%" and the zone index when it is not zero), then ":" and the port.
std::string to_string(const SocketAddress& address);

// The inverse of to_string: a literal address with a port and nothing else.
// No name is looked up; a host name, a missing port, a zone that is not a
// decimal number or a port outside 0..65535 yields nullopt.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace tavrin_control_client
