#pragma once
// Between SocketAddress and Asio's TCP endpoint.

#include <boost/asio/ip/tcp.hpp>

#include <tavrin_control_client/socket_address.hpp>

namespace tavrin_control_client {

boost::asio::ip::tcp::endpoint to_endpoint(const SocketAddress& address);
SocketAddress from_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tavrin_control_client
