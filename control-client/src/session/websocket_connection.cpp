// The one place that drives Beast WebSocket streams.

#include <tavrin_control_client/websocket_connection.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <random>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/websocket_error.hpp>
#include <tavrin_control_client/write_failure_latch.hpp>

#include "server/per_call_stream.hpp"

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

// The TCP socket at the bottom of a stream: the lowest layer itself, or the
// socket inside Beast's TCP stream.
template <class Lowest>
asio::ip::tcp::socket& tcp_socket(Lowest& lowest) {
  if constexpr (std::is_same_v<Lowest, asio::ip::tcp::socket>) {
    return lowest;
  } else {
    return lowest.socket();
  }
}

template <class WsStream>
class BeastConnection final : public WebSocketConnection,
                              public std::enable_shared_from_this<BeastConnection<WsStream>> {
 public:
  BeastConnection(WsStream&& stream, WebSocketRole role)
      : executor_(runtime::serial_executor(stream.get_executor())),
        stream_(std::move(stream)),
        close_timer_(executor_),
        role_(role) {
    stream_.text(true);
    stream_.auto_fragment(false);
    // The handshake is over, so Beast applies its handshake timeout only to
    // a closing handshake: it bounds the teardown after the peer's Close
    // (which on the client side waits for the server's FIN).
    websocket::stream_base::timeout limits;
    limits.handshake_timeout = websocket_close_timeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    stream_.set_option(limits);
    // Runs inside a read, which holds a share of this connection.
    stream_.control_callback([this](websocket::frame_type kind, beast::string_view) { on_control(kind); });
    // Runs inside the write that failed, which holds a share as well.
    stream_.next_layer().arm([this] { on_write_failed(); });
  }

  ~BeastConnection() override {
    // Whatever is left of the socket goes now; nothing is in flight because
    // every operation holds a share of this connection.
    boost::system::error_code ignored;
    tcp_socket(beast::get_lowest_layer(stream_)).close(ignored);
  }

  const asio::any_io_executor& executor() const override { return executor_; }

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
    // Once the peer's Close has arrived, however the handshake then ends
    // (completed, timed out, or cut short after our own Close) is its close.
    if (peer_close_seen_ || ec == websocket::error::closed) {
      if (peer_close_reported_) co_return InboundMessage{InboundMessage::Kind::end, {}};
      peer_close_reported_ = true;
      co_return InboundMessage{InboundMessage::Kind::peer_closed, {}};
    }
    if (close_timed_out_) {
      error_text_ = read_error_text(beast::error::timeout);
      co_return InboundMessage{InboundMessage::Kind::read_error, error_text_};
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
    co_return !ec && !write_failed_;
  }

  void hold_writes(bool hold) override {
#ifdef TCP_CORK
    auto& socket = tcp_socket(beast::get_lowest_layer(stream_));
    if (!socket.is_open()) return;
    const int on = hold ? 1 : 0;
    // A failure only costs the gathering.
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
#else
    (void)hold;
#endif
  }

  // Beast's own close takes over the read side and discards every data
  // frame until the peer's Close, so the Close frame is written here,
  // beneath Beast, and the reader keeps reading.
  asio::awaitable<void> close() override {
    // After a failed write the connection can carry no Close: the reader
    // ends it once it has taken what arrived (see on_write_failed).
    if (!stream_.is_open() || close_sent_ || peer_close_seen_ || write_failed_) co_return;
    close_sent_ = true;
    auto self = this->shared_from_this();
    arm_close_timer();

    // FIN and opcode Close, no payload; the client masks (an empty payload
    // still carries its masking key).
    std::size_t size = 2;
    close_frame_[0] = 0x88;
    close_frame_[1] = 0x00;
    if (role_ == WebSocketRole::client) {
      close_frame_[1] = 0x80;
      std::random_device entropy;
      const auto key = entropy();
      for (int i = 0; i < 4; ++i) close_frame_[2 + i] = static_cast<unsigned char>(key >> (8 * i));
      size = 6;
    }
    auto [ec, written] = co_await write_beneath_beast(asio::buffer(close_frame_.data(), size));
    (void)ec;
    (void)written;
  }

  void on_peer_close(std::function<void()> listener) override { listener_ = std::move(listener); }

 private:
  void on_control(websocket::frame_type kind) {
    if (kind != websocket::frame_type::close) return;
    peer_close_seen_ = true;
    if (close_sent_) {
      // The peer has answered our Close: the handshake is complete. Beast
      // does not know our Close went out and would send a second one; ending
      // our sending direction makes that write fail instead, and the failure
      // shuts the receiving half too (on_write_failed), so the read's
      // teardown completes now rather than once the peer's FIN comes.
      close_timer_.cancel();
      boost::system::error_code ignored;
      tcp_socket(beast::get_lowest_layer(stream_)).shutdown(asio::socket_base::shutdown_send, ignored);
    }
    if (listener_) {
      auto listener = listener_;  // the listener may replace itself
      listener();
    }
  }

  // A write has failed: the link is gone, or at least its sending half, and
  // nothing more goes out. What the peer sent before that may still be in
  // the kernel; the reader takes it all and then, with the receiving half
  // shut, finds the end of the stream instead of waiting on a socket that
  // may never speak again. A peer that keeps sending regardless is cut off
  // when the close timer runs out, as one that never answers our Close.
  void on_write_failed() {
    write_failed_ = true;
    boost::system::error_code ignored;
    tcp_socket(beast::get_lowest_layer(stream_)).shutdown(asio::socket_base::shutdown_receive, ignored);
    if (!close_sent_ && !peer_close_seen_) arm_close_timer();
  }

  // Beast's read answers a peer's Close (or a ping) with a write of its own,
  // which can start before our Close's completion has run. A TLS stream
  // queues a second write behind the first; Beast's TCP stream (bare or
  // behind the per-call read buffer) does not allow two, so on plain TCP
  // the frame goes straight to the socket, which queues writes in the order
  // they were started (a stream on the bare socket has it beneath the latch
  // already).
  auto write_beneath_beast(asio::const_buffer bytes) {
    using Beneath = typename WsStream::next_layer_type::next_layer_type;
    if constexpr (std::is_same_v<Beneath, beast::tcp_stream> || std::is_same_v<Beneath, PerCallStream>) {
      return asio::async_write(tcp_socket(beast::get_lowest_layer(stream_)), bytes, use_tuple);
    } else {
      return asio::async_write(stream_.next_layer(), bytes, use_tuple);
    }
  }

  // Cuts the connection when the peer has not answered our Close in time;
  // the read in flight then fails and reports the timeout.
  void arm_close_timer() {
    close_timer_.expires_after(websocket_close_timeout);
    close_timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->peer_close_seen_) return;
      self->close_timed_out_ = true;
      boost::system::error_code ignored;
      tcp_socket(beast::get_lowest_layer(self->stream_)).close(ignored);
    });
  }

  // Orders the reader, the writer and the close timer: the stream's own
  // executor when that already runs serially, otherwise a strand on it.
  asio::any_io_executor executor_;
  WsStream stream_;
  asio::steady_timer close_timer_;
  WebSocketRole role_;
  beast::flat_buffer buffer_;
  std::string error_text_;
  std::function<void()> listener_;
  std::array<unsigned char, 6> close_frame_{};
  bool peer_close_seen_ = false;
  bool peer_close_reported_ = false;
  bool close_sent_ = false;
  bool close_timed_out_ = false;
  bool write_failed_ = false;
};

using PlainWebSocket = websocket::stream<WriteFailureLatch<beast::tcp_stream>>;
using SocketWebSocket = websocket::stream<WriteFailureLatch<asio::ip::tcp::socket>>;
using TlsWebSocket = websocket::stream<WriteFailureLatch<beast::ssl_stream<beast::tcp_stream>>>;

}  // namespace

template <class WsStream>
std::shared_ptr<WebSocketConnection> WebSocketConnection::make(WsStream&& stream, WebSocketRole role) {
  using Stream = std::remove_cvref_t<WsStream>;
  return std::make_shared<BeastConnection<Stream>>(std::move(stream), role);
}

template std::shared_ptr<WebSocketConnection> WebSocketConnection::make<PlainWebSocket>(PlainWebSocket&&,
                                                                                     WebSocketRole);
template std::shared_ptr<WebSocketConnection> WebSocketConnection::make<SocketWebSocket>(SocketWebSocket&&,
                                                                                      WebSocketRole);
template std::shared_ptr<WebSocketConnection> WebSocketConnection::make<TlsWebSocket>(TlsWebSocket&&, WebSocketRole);
template std::shared_ptr<WebSocketConnection> WebSocketConnection::make<PerCallWebSocket>(PerCallWebSocket&&,
                                                                                       WebSocketRole);

}  // namespace tavrin_control_client
