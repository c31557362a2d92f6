#pragma once
// Classification of WebSocket/HTTP/TLS/socket errors; kept apart so that only
// the code that uses Beast includes Boost.System.

#include <cstdint>
#include <optional>

#include <boost/system/error_code.hpp>

#include <tavrin_control_client/client_error.hpp>

namespace tavrin_control_client {

// `declined_status`: the HTTP status when the server answered the upgrade
// with something other than 101 (meaningful with websocket::error::upgrade_declined).
ClientError from_websocket_error(const boost::system::error_code& ec,
                                 std::optional<std::uint16_t> declined_status = {});

}  // namespace tavrin_control_client
