// The one place where the dial-out client drives Beast and OpenSSL.

#include "client/websocket_dial.hpp"

#include <experimental/scope>
#include <optional>
#include <string>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>

#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/websocket_error.hpp>
#include <tavrin_control_client/write_failure_latch.hpp>

namespace tavrin_control_client {
namespace {

// OpenSSL frees its global state from an exit handler of its own, while the
// runtime's detached worker threads may still be tearing a TLS stream down;
// asked first, it keeps that state until the process is gone.
const bool openssl_kept_at_load = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

void keep_openssl_until_exit() { (void)openssl_kept_at_load; }

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Result<std::shared_ptr<WebSocketConnection>> failed(const boost::system::error_code& ec,
                                                    std::optional<std::uint16_t> status = {}) {
  return std::unexpected(from_websocket_error(ec, status));
}

// The request is written as HTTP/1.1 text, which takes only ASCII in header
// values; a value with a byte at or above 0x80 cannot be written.
bool headers_writable(const UpgradeRequest& request) {
  for (const auto& header : request.headers) {
    for (unsigned char c : header.second) {
      if (c >= 0x80) return false;
    }
  }
  return true;
}

template <class Ws>
asio::awaitable<Result<std::shared_ptr<WebSocketConnection>>> upgrade(Ws ws, const UpgradeRequest& request) {
  if (!headers_writable(request)) {
    co_return std::unexpected(
        ClientError::websocket("HTTP format error: a header value of the upgrade request is not ASCII text"));
  }
  // Beast writes the standard upgrade headers; these are the only ones we add.
  ws.set_option(websocket::stream_base::decorator([headers = request.headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type response;
  try {
    auto [ec] = co_await ws.async_handshake(response, request.host_header, request.target, use_tuple);
    if (ec) {
      std::optional<std::uint16_t> status;
      if (ec == websocket::error::upgrade_declined && response.result_int() != 101) {
        status = static_cast<std::uint16_t>(response.result_int());
      }
      co_return failed(ec, status);
    }
  } catch (const boost::system::system_error& e) {
    // A header that Beast refuses to hold (too long) is thrown while the
    // request is being built.
    co_return failed(e.code());
  }
  // The server must agree to our subprotocol; Beast does not check it. The
  // connection is dropped without a frame.
  auto chosen = response.find(http::field::sec_websocket_protocol);
  if (chosen == response.end()) {
    co_return std::unexpected(
        ClientError::websocket("WebSocket protocol error: the server named no subprotocol in its answer"));
  }
  if (chosen->value() != control_subprotocol) {
    co_return std::unexpected(ClientError::websocket(
        "WebSocket protocol error: the server named another subprotocol than the one requested"));
  }
  co_return WebSocketConnection::make(std::move(ws));
}

}  // namespace

// GCC 16 pairs the coroutine frame's class operator delete with the aligned
// operator new it inlines from Asio's recycling allocator, and warns of a
// mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<std::shared_ptr<WebSocketConnection>>> dial_websocket(UpgradeRequest request) {
  // The stream's own timers (the closing handshake's limit) fire on its
  // executor, which the session then runs on too: a worker's, whose one
  // thread orders them.
  auto ex = runtime::executor();
  tcp::resolver resolver(ex);
  // The resolver's operation takes no cancellation of its own: a cancel of
  // this wait cancels the resolver instead, so that a stop ends a lookup
  // that hangs. The operations after it put handlers of their own in the
  // slot; what is left there goes with the resolver, on every way out.
  auto cancellation = (co_await asio::this_coro::cancellation_state).slot();
  std::experimental::scope_exit forget_resolver([&cancellation] {
    if (cancellation.is_connected()) cancellation.clear();
  });
  if (cancellation.is_connected()) {
    cancellation.assign([&resolver](asio::cancellation_type type) {
      if (type != asio::cancellation_type::none) resolver.cancel();
    });
  }
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(request.host, request.port, use_tuple);
  if (resolve_ec) co_return failed(resolve_ec);

  // Each resolved address in turn, until one accepts.
  tcp::socket socket(ex);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  (void)endpoint;
  if (connect_ec) co_return failed(connect_ec);
  // A command or a reply is one small frame that its sender waits on: it
  // goes out at once rather than behind an unacknowledged one. The session
  // corks the socket itself to send several frames together.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  if (!request.tls) {
    // Straight on the socket: nothing here needs the timeouts of Beast's
    // TCP stream, whose layer every read and write would pass through.
    co_return co_await upgrade(websocket::stream<WriteFailureLatch<tcp::socket>>(std::move(socket)), request);
  }

  keep_openssl_until_exit();
  // The server's chain is checked against the system's trust store, its
  // name against the URL's host. No client certificate.
  ssl::context context(ssl::context::tls_client);
  boost::system::error_code ec;
  context.set_default_verify_paths(ec);
  if (ec) co_return failed(ec);
  context.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> tls_stream(beast::tcp_stream(std::move(socket)), context);
  if (request.host_is_name && !SSL_set_tlsext_host_name(tls_stream.native_handle(), request.host.c_str())) {
    co_return failed(boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  }
  tls_stream.set_verify_callback(ssl::host_name_verification(request.host));
  auto [tls_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (tls_ec) co_return failed(tls_ec);
  co_return co_await upgrade(
      websocket::stream<WriteFailureLatch<beast::ssl_stream<beast::tcp_stream>>>(std::move(tls_stream)), request);
}
#pragma GCC diagnostic pop

}  // namespace tavrin_control_client
