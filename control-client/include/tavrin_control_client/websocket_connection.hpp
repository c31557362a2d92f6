#pragma once
// An open WebSocket after a completed upgrade, plain TCP or TLS alike.
//
// Every operation must be started from the connection's strand (`executor()`).
// The stream allows one read and one write-or-close in flight at a time, so a
// session runs exactly one reading and one writing task on that strand.
// Beast stays behind this header: only websocket_connection.cpp sees it.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavrin_control_client {

// One inbound message, or how reading ended.
struct InboundMessage {
  enum class Kind {
    text,         // `data` is the message
    binary,       // `data` is empty
    peer_closed,  // the peer's Close message arrived
    read_error,   // `data` is the WebSocket error's text
    end,          // the stream had already ended (closed by us, or torn down)
  };
  Kind kind = Kind::end;
  // For text: valid until the next read() on the same connection.
  std::string_view data;
};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // Takes over an open Beast WebSocket stream. Provided for
  // boost::beast::websocket::stream<boost::beast::tcp_stream> and
  // boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
  // the stream must have no operation in flight. The connection switches it
  // to text messages and leaves its timeouts and read limit as they are.
  template <class WsStream>
  static std::shared_ptr<WebSocketConnection> make(WsStream&& stream);

  // The strand on which every operation runs.
  virtual const boost::asio::any_io_executor& executor() const = 0;

  // Reads the next message; pings and pongs are answered and skipped.
  virtual boost::asio::awaitable<InboundMessage> read() = 0;

  // Sends one text message; false when sending failed.
  virtual boost::asio::awaitable<bool> write_text(std::string_view text) = 0;

  // Sends a Close message without a status code or reason and completes the
  // closing handshake; failures are ignored.
  virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace tavrin_control_client
