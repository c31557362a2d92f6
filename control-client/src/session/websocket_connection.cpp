// The one place that drives Beast WebSocket streams.

#include <tavrin_control_client/websocket_connection.hpp>

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/websocket_error.hpp>

namespace tavrin_control_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The text of a read error as the WebSocket layer words it, without the
// "websocket error: " that ClientError's message would put in front.
std::string read_error_text(const boost::system::error_code& ec) {
  ClientError error = from_websocket_error(ec);
  if (const auto* ws = error.get_if<ClientError::WebSocket>()) return ws->text;
  return ec.message();
}

template <class WsStream>
class BeastConnection final : public WebSocketConnection {
 public:
  explicit BeastConnection(WsStream&& stream)
      : strand_(asio::make_strand(stream.get_executor())), stream_(std::move(stream)) {
    stream_.text(true);
    stream_.auto_fragment(false);
  }

  ~BeastConnection() override {
    // Whatever is left of the socket goes now; nothing is in flight because
    // every operation holds a share of this connection.
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  const asio::any_io_executor& executor() const override { return strand_; }

  asio::awaitable<InboundMessage> read() override {
    buffer_.clear();
    auto [ec, size] = co_await stream_.async_read(buffer_, use_tuple);
    (void)size;
    if (!ec) {
      if (!stream_.got_text()) co_return InboundMessage{InboundMessage::Kind::binary, {}};
      const auto data = buffer_.cdata();
      co_return InboundMessage{InboundMessage::Kind::text,
                               std::string_view(static_cast<const char*>(data.data()), data.size())};
    }
    if (ec == websocket::error::closed) {
      if (peer_close_seen_) co_return InboundMessage{InboundMessage::Kind::end, {}};
      peer_close_seen_ = true;
      co_return InboundMessage{InboundMessage::Kind::peer_closed, {}};
    }
    if (ec == asio::error::operation_aborted && !stream_.is_open()) {
      co_return InboundMessage{InboundMessage::Kind::end, {}};
    }
    error_text_ = read_error_text(ec);
    co_return InboundMessage{InboundMessage::Kind::read_error, error_text_};
  }

  asio::awaitable<bool> write_text(std::string_view text) override {
    auto [ec, size] = co_await stream_.async_write(asio::buffer(text.data(), text.size()), use_tuple);
    (void)size;
    co_return !ec;
  }

  asio::awaitable<void> close() override {
    if (!stream_.is_open()) co_return;
    auto [ec] = co_await stream_.async_close(websocket::close_reason(websocket::close_code::none), use_tuple);
    (void)ec;
  }

 private:
  asio::any_io_executor strand_;
  WsStream stream_;
  beast::flat_buffer buffer_;
  std::string error_text_;
  bool peer_close_seen_ = false;
};

using PlainWebSocket = websocket::stream<beast::tcp_stream>;
using TlsWebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

template <class WsStream>
std::shared_ptr<WebSocketConnection> WebSocketConnection::make(WsStream&& stream) {
  using Stream = std::remove_cvref_t<WsStream>;
  return std::make_shared<BeastConnection<Stream>>(std::move(stream));
}

template std::shared_ptr<WebSocketConnection> WebSocketConnection::make<PlainWebSocket>(PlainWebSocket&&);
template std::shared_ptr<WebSocketConnection> WebSocketConnection::make<TlsWebSocket>(TlsWebSocket&&);

}  // namespace tavrin_control_client
