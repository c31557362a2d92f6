#pragma once
// One accepted per-call connection: the upgrade with the token check, then
// one session until the peer ends it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <tavrin_control_client/server.hpp>

namespace tavrin_control_client {

struct ConnectionInputs {
  SocketAddress peer;  // for log events only
  std::string token;
  Duration reply_timeout;
  std::shared_ptr<std::atomic<std::uint64_t>> next_id;
  std::shared_ptr<ServerEventHandler> handler;  // as it was at accept time; may be null
  std::chrono::milliseconds handshake_timeout;
};

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, ConnectionInputs inputs);

}  // namespace tavrin_control_client
