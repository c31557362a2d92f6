// One per-call connection: the server side of the upgrade through Beast, the
// token check, and the session until the peer ends it.

#include "server/serve_connection.hpp"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <tavrin_control_client/log.hpp>
#include <tavrin_control_client/session.hpp>
#include <tavrin_control_client/token_check.hpp>
#include <tavrin_control_client/websocket_connection.hpp>
#include <tavrin_control_client/websocket_error.hpp>

#include "server/per_call_stream.hpp"

namespace tavrin_control_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Request = http::request<http::empty_body>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view subprotocol = "tavrin-control.v1";
// The longest Sec-WebSocket-Key Beast takes: 16 bytes in base64.
constexpr std::size_t max_sec_key = 24;
// The most an upgrade request's start line and headers may take (the HTTP
// parser's own default, named here because the peer faces it).
constexpr std::uint32_t request_header_limit = 8 * 1024;

// The text of a handshake failure in the WebSocket layer's wording.
std::string failure_text(const error_code& ec) {
  ClientError error = from_websocket_error(ec);
  if (const auto* ws = error.get_if<ClientError::WebSocket>()) return ws->text;
  return ec.message();
}

// Reads and parses the upgrade request. On success `raw` holds what the
// peer sent behind the request, which belongs to the WebSocket stream.
asio::awaitable<error_code> read_request(beast::tcp_stream& stream, beast::flat_buffer& raw,
                                         http::request_parser<http::empty_body>& parser) {
  std::size_t parsed = 0;
  for (;;) {
    if (raw.size() > parsed) {
      error_code ec;
      const auto used = parser.put(asio::buffer(raw.data()) + parsed, ec);
      parsed += used;
      if (parser.is_done()) {
        raw.consume(parsed);
        co_return error_code{};
      }
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    auto [ec, n] = co_await stream.async_read_some(raw.prepare(2048), use_tuple);
    if (ec == asio::error::eof) {
      // A peer that closes before sending a byte (a port probe, say) ends
      // the stream; the parser may be told of the end only once it has
      // seen part of a request.
      if (!parser.got_some()) co_return error_code(http::error::end_of_stream);
      error_code eof;
      parser.put_eof(eof);
      co_return eof ? eof : error_code(http::error::end_of_stream);
    }
    if (ec) co_return ec;
    raw.commit(n);
  }
}

// The checks by which the WebSocket layer takes a request as a well-formed
// upgrade, in its order; only such a request reaches the token check. A
// request that fails one is handed to the layer, which answers it its own way.
bool is_wellformed_upgrade(const Request& req) {
  if (req.version() != 11 || req.method() != http::verb::get) return false;
  if (!req.count(http::field::host)) return false;
  auto connection = req.find(http::field::connection);
  if (connection == req.end() || !http::token_list{connection->value()}.exists("upgrade")) return false;
  auto upgrade = req.find(http::field::upgrade);
  if (upgrade == req.end() || !http::token_list{upgrade->value()}.exists("websocket")) return false;
  auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end() || key->value().size() > max_sec_key) return false;
  auto version = req.find(http::field::sec_websocket_version);
  return version != req.end() && version->value() == "13";
}

// Exactly one Authorization header (names match without regard to case),
// presenting the token. Several are refused: which one counts would be a
// guess that a proxy in between may make differently.
bool check_token(const Request& req, std::string_view token) {
  if (req.count(http::field::authorization) != 1) return false;
  const auto value = req[http::field::authorization];
  return authorization_presents(std::string_view(value.data(), value.size()), token);
}

// 401 with the body "unauthorized" and no header but its length.
asio::awaitable<void> refuse(beast::tcp_stream& stream) {
  http::response<http::string_body> res{http::status::unauthorized, 11};
  res.body() = "unauthorized";
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
  (void)ec;
  (void)n;
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

struct Handshake {
  std::optional<PerCallWebSocket> ws;  // set when the upgrade completed
  std::string error;                   // why not, otherwise
};

asio::awaitable<Handshake> accept_upgrade(tcp::socket socket, const ConnectionInputs& in) {
  beast::tcp_stream stream(std::move(socket));
  // One limit for the whole handshake: a peer that never completes its
  // request must not hold the connection.
  stream.expires_after(in.handshake_timeout);

  beast::flat_buffer raw;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(request_header_limit);
  if (auto ec = co_await read_request(stream, raw, parser)) co_return Handshake{std::nullopt, failure_text(ec)};
  const Request& req = parser.get();

  const bool wellformed = is_wellformed_upgrade(req);
  if (wellformed && !check_token(req, in.token)) {
    log(Level::Warn, targets::server, "control: per-call dial presented a bad/missing token");
    co_await refuse(stream);
    co_return Handshake{std::nullopt, "HTTP error: 401 Unauthorized"};
  }

  PerCallWebSocket ws(std::move(stream));
  // Whatever came behind the request is the WebSocket's first input.
  auto& rest = ws.next_layer().next_layer().buffer();
  rest.commit(asio::buffer_copy(rest.prepare(raw.size()), raw.data()));
  ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::sec_websocket_protocol, subprotocol);
  }));
  auto [ec] = co_await ws.async_accept(req, use_tuple);
  if (ec) co_return Handshake{std::nullopt, failure_text(ec)};
  if (!wellformed) {
    // The layer took a request that the token check never saw: not ours to keep.
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    co_return Handshake{std::nullopt, "HTTP error: upgrade request not checked"};
  }
  beast::get_lowest_layer(ws).expires_never();
  co_return Handshake{std::move(ws), {}};
}

// What the connection's sink and its task share: the session once started,
// and the queues that this connection's StasisStart events opened.
struct ConnectionState {
  std::mutex mutex;
  std::shared_ptr<Session> session;  // written once, before the first event
  std::vector<ChannelQueueId> opened;

  std::shared_ptr<Session> current() {
    std::lock_guard lock(mutex);
    return session;
  }
};

EventSink forward_per_call_event(std::shared_ptr<ConnectionState> state,
                                 std::shared_ptr<ServerEventHandler> handler) {
  return std::make_shared<std::function<void(EventFrame)>>(
      [state = std::move(state), handler = std::move(handler)](EventFrame event) {
        auto session = state->current();
        if (!session || !handler) return;
        if (auto opened = handler->call(std::move(event), std::move(session))) {
          std::lock_guard lock(state->mutex);
          state->opened.push_back(std::move(*opened));
        }
      });
}

// Runs on the connection's executor: no inbound frame reaches the sink before
// this returns, so the session is in place for the first one.
asio::awaitable<std::shared_ptr<Session>> start_session(std::shared_ptr<WebSocketConnection> connection,
                                                        std::shared_ptr<ConnectionState> state,
                                                        const ConnectionInputs& in) {
  auto session = Session::start(std::move(connection), in.next_id, in.reply_timeout,
                                forward_per_call_event(state, in.handler));
  std::lock_guard lock(state->mutex);
  state->session = session;
  co_return session;
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, ConnectionInputs inputs) {
  const std::string peer = to_string(inputs.peer);
  Handshake handshake = co_await accept_upgrade(std::move(socket), inputs);
  if (!handshake.ws) {
    if (log_enabled()) {
      log(Level::Debug, targets::server, "control: rejected per-call dial",
          {{"peer", peer}, {"error", handshake.error}});
    }
    co_return;
  }
  if (log_enabled()) log(Level::Info, targets::server, "control: per-call dial accepted", {{"peer", peer}});

  auto connection = WebSocketConnection::make(std::move(*handshake.ws), WebSocketRole::server);
  auto state = std::make_shared<ConnectionState>();
  const auto home = connection->executor();
  auto session = co_await asio::co_spawn(home, start_session(std::move(connection), state, inputs),
                                         asio::use_awaitable);

  co_await session->closed();
  if (log_enabled()) log(Level::Debug, targets::server, "control: per-call connection closed", {{"peer", peer}});

  // The reader has ended, so no StasisEnd can come any more: the calls this
  // connection opened end after the events they hold.
  std::vector<ChannelQueueId> opened;
  {
    std::lock_guard lock(state->mutex);
    opened = std::move(state->opened);
  }
  if (inputs.handler && !opened.empty()) inputs.handler->connection_closed(opened);
}

namespace {

class RouteServerEvent final : public ServerEventHandler {
 public:
  explicit RouteServerEvent(std::shared_ptr<SipRouter> router) : router_(std::move(router)) {}

  std::optional<ChannelQueueId> call(EventFrame event, std::shared_ptr<Transport> transport) override {
    return router_->route_event(std::move(event), transport);
  }

  void connection_closed(std::span<const ChannelQueueId> queues) override { router_->end_channels(queues); }

 private:
  std::shared_ptr<SipRouter> router_;
};

}  // namespace

std::shared_ptr<ServerEventHandler> route_server_event(std::shared_ptr<SipRouter> router) {
  return std::make_shared<RouteServerEvent>(std::move(router));
}

}  // namespace tavrin_control_client
