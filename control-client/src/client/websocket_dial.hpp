#pragma once
// Dialling the control endpoint: name resolution, TCP, TLS for wss, and the
// WebSocket upgrade with our headers and the subprotocol check.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/client.hpp>
#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/websocket_connection.hpp>

namespace tavrin_control_client {

// An upgraded connection, or the failure classified by from_websocket_error:
// Unauthorized for an HTTP answer other than 101, Closed for a closed
// connection, WebSocket otherwise. No step has a time limit of its own.
boost::asio::awaitable<Result<std::shared_ptr<WebSocketConnection>>> dial_websocket(UpgradeRequest request);

}  // namespace tavrin_control_client
