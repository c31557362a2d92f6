#pragma once
// An open WebSocket after a completed upgrade, plain TCP or TLS alike.
//
// Every operation must be started from the connection's executor
// (`executor()`), whose handlers never run at once: a worker's own, or a
// strand. The stream allows one read and one write-or-close in flight at a
// time, so a session runs exactly one reading and one writing task there.
// Beast stays behind this header: only websocket_connection.cpp sees it.

#include <chrono>
#include <functional>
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

// Which side of the upgrade this end of the connection took: the side that
// sent the upgrade request masks its frames, the side that accepted it does not.
enum class WebSocketRole { client, server };

// How long a closing handshake may take, whichever side began it: the wait
// for the peer's answer to our Close, and the teardown after the peer's Close.
// When it passes, the connection is cut.
inline constexpr std::chrono::milliseconds websocket_close_timeout{3000};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // Takes over an open Beast WebSocket stream over a WriteFailureLatch
  // (write_failure_latch.hpp), which it arms. Provided for the per-call
  // server's PerCallWebSocket and for boost::beast::websocket::stream of
  // WriteFailureLatch<boost::beast::tcp_stream>,
  // WriteFailureLatch<boost::asio::ip::tcp::socket> and
  // WriteFailureLatch<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
  // the stream must have no operation in flight. `role` must be the side the
  // stream took in the upgrade (server for an accepted connection). The
  // connection switches the stream to text messages, bounds its closing
  // handshake by websocket_close_timeout (no idle limit, no pings) and leaves
  // its read limit as it is.
  template <class WsStream>
  static std::shared_ptr<WebSocketConnection> make(WsStream&& stream, WebSocketRole role = WebSocketRole::client);

  // The serial executor on which every operation runs.
  virtual const boost::asio::any_io_executor& executor() const = 0;

  // Reads the next message; pings and pongs are answered and skipped. After
  // close(), data messages go on arriving until the peer's Close.
  virtual boost::asio::awaitable<InboundMessage> read() = 0;

  // Sends one text message; false when sending failed. After a failed
  // write nothing more is sent, and read() goes on with what the peer sent
  // before: it reports every message the system still holds, then the end
  // of the stream or a read error (a read error within
  // websocket_close_timeout at the latest, for a peer that keeps sending).
  virtual boost::asio::awaitable<bool> write_text(std::string_view text) = 0;

  // While held, written messages gather in the socket and leave together
  // once released (TCP_CORK where the system has it; otherwise nothing), so
  // that a batch costs the peer one wake-up instead of one per message.
  // Releasing sends what is held at once.
  virtual void hold_writes(bool hold) = 0;

  // Sends a Close message without a status code or reason, unless a Close
  // was already sent or received, a write has failed or the stream has
  // ended, and completes once it is written; failures are ignored. The read
  // side is left to read(), which reports peer_closed when the peer
  // answers, or a read error when no answer comes within
  // websocket_close_timeout.
  virtual boost::asio::awaitable<void> close() = 0;

  // `listener` runs on that executor as soon as the peer's Close message
  // arrives, while the read that saw it is still finishing the closing
  // handshake (that read then reports peer_closed). An empty function
  // removes the listener.
  virtual void on_peer_close(std::function<void()> listener) = 0;
};

}  // namespace tavrin_control_client
