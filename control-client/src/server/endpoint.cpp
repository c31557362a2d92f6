/*
 * Converts between SocketAddress and Asio TCP endpoints by copying the raw address bytes (4 for
 * IPv4, 16 for IPv6) together with the port and, for IPv6, the scope id.
 */
#include "server/endpoint.hpp"

#include <cstring>

namespace tavrin_control_client {

namespace ip = boost::asio::ip;

ip::tcp::endpoint to_endpoint(const SocketAddress& address) {
  if (address.family == SocketAddress::Family::v4) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), address.bytes.data(), 4);
    return {ip::address_v4(b), address.port};
  }
  // Any family other than v4 is taken as IPv6, and the scope id keeps a link-local address tied to
  // its interface.
  ip::address_v6::bytes_type b;
  std::memcpy(b.data(), address.bytes.data(), 16);
  return {ip::address_v6(b, address.scope_id), address.port};
}

SocketAddress from_endpoint(const ip::tcp::endpoint& endpoint) {
  const auto a = endpoint.address();
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return SocketAddress::v4({b[0], b[1], b[2], b[3]}, endpoint.port());
  }
  const auto v6 = a.to_v6();
  std::array<std::uint8_t, 16> b;
  const auto raw = v6.to_bytes();
  std::memcpy(b.data(), raw.data(), 16);
  return SocketAddress::v6(b, endpoint.port(), static_cast<std::uint32_t>(v6.scope_id()));
}

}  // namespace tavrin_control_client
