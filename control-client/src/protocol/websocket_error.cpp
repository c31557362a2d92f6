// The one place where an error of the WebSocket stack (Beast, Asio, OpenSSL,
// Boost.URL) is classified into a ClientError.
//
//   error                                              ClientError / text prefix
//   -------------------------------------------------  ------------------------------------
//   websocket::error::closed                           Closed (the close handshake completed,
//                                                      started by either side)
//   asio::error::operation_aborted                     Closed (what Beast reports for a stream
//                                                      used after it closed or failed, and for
//                                                      an operation cut short by our own close)
//   websocket::error::upgrade_declined + HTTP status   Unauthorized(status), any status
//   websocket::error::upgrade_declined, no status      "WebSocket protocol error: "
//   websocket::error::buffer_overflow, message_too_big "Space limit exceeded: "
//   websocket::error::bad_frame_payload,
//                     bad_close_payload                "UTF-8 encoding error: "
//   every other websocket::error (handshake checks,
//     frame and close-frame violations, deflate)       "WebSocket protocol error: "
//   http::error::buffer_overflow, header_limit,
//     body_limit, bad_alloc, header_field_*_too_large  "Space limit exceeded: "
//   http::error::end_of_stream, partial_message,
//     short_read (the peer went away mid-message)      "IO error: "
//   every other http::error (malformed message)        "HTTP format error: "
//   asio ssl categories, ssl::error::stream_truncated  "TLS error: "
//   Boost.URL categories                               "URL error: "
//   beast::error::timeout, system / generic / netdb /
//     addrinfo / misc (refused, reset, eof, host not
//     found) and anything unrecognised                 "IO error: "
//
// A full send buffer and attack detection have no counterpart in this stack:
// the outbound queue is unbounded and frame masking is checked by Beast
// (reported as a protocol violation).

#include <tavrin_control_client/websocket_error.hpp>

#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace tavrin_control_client {
namespace {

namespace ws = boost::beast::websocket;
namespace http = boost::beast::http;

const boost::system::error_category& websocket_category() {
  return ws::make_error_code(ws::error::closed).category();  // a static singleton
}

const boost::system::error_category& http_category() {
  return http::make_error_code(http::error::end_of_stream).category();
}

std::string_view websocket_prefix(ws::error e) {
  switch (e) {
    case ws::error::buffer_overflow:
    case ws::error::message_too_big: return "Space limit exceeded: ";
    case ws::error::bad_frame_payload:
    case ws::error::bad_close_payload: return "UTF-8 encoding error: ";
    default: return "WebSocket protocol error: ";
  }
}

std::string_view http_prefix(http::error e) {
  switch (e) {
    case http::error::buffer_overflow:
    case http::error::header_limit:
    case http::error::body_limit:
    case http::error::bad_alloc:
    case http::error::header_field_name_too_large:
    case http::error::header_field_value_too_large: return "Space limit exceeded: ";
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::short_read: return "IO error: ";
    default: return "HTTP format error: ";
  }
}

bool is_tls(const boost::system::error_category& c) {
  return c == boost::asio::error::get_ssl_category() || c == boost::asio::ssl::error::get_stream_category();
}

// Boost.URL's categories are compared by name so that no Boost.URL library
// has to be linked for the comparison.
bool is_url(const boost::system::error_category& c) {
  std::string_view name = c.name();
  return name.starts_with("boost.url");
}

}  // namespace

ClientError from_websocket_error(const boost::system::error_code& ec, std::optional<std::uint16_t> declined_status) {
  if (ec == boost::asio::error::operation_aborted) return ClientError::closed();
  const auto& category = ec.category();
  std::string_view prefix = "IO error: ";
  if (category == websocket_category()) {
    auto e = static_cast<ws::error>(ec.value());
    if (e == ws::error::closed) return ClientError::closed();
    if (e == ws::error::upgrade_declined && declined_status) return ClientError::unauthorized(*declined_status);
    prefix = websocket_prefix(e);
  } else if (category == http_category()) {
    prefix = http_prefix(static_cast<http::error>(ec.value()));
  } else if (is_tls(category)) {
    prefix = "TLS error: ";
  } else if (is_url(category)) {
    prefix = "URL error: ";
  }
  return ClientError::websocket(std::string(prefix) + ec.message());
}

}  // namespace tavrin_control_client
