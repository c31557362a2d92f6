#pragma once
// An in-process WebSocket peer on 127.0.0.1 for tests and benchmarks: it
// listens on a free port, accepts one connection that connect() dials from
// the runtime, records what arrives and sends what a test tells it to.
// Every wait is bounded.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tavrin_control_client/websocket_connection.hpp>

namespace tavrin_test {

using namespace std::chrono_literals;

// What the peer received.
struct PeerMessage {
  enum class Kind { text, binary, close, error, timeout };
  Kind kind = Kind::timeout;
  std::string data;                      // text or binary payload, or the error text
  std::optional<std::uint16_t> close_code;  // for close: the status code, absent when none was sent
};

class WsTestPeer {
 public:
  // How the peer frames what it sends and reads after the upgrade.
  enum class Framing {
    // Beast's stream: a Close from the client is answered at once and the
    // TCP connection then closed.
    beast,
    // Frames read and written straight on the socket: a Close from the
    // client is recorded and never answered, close() sends a Close and keeps
    // the TCP connection open, and the end of the TCP stream is recorded as
    // a Kind::error with the text "eof". Pings are not answered.
    raw,
  };

  explicit WsTestPeer(Framing framing = Framing::beast);
  ~WsTestPeer();
  WsTestPeer(const WsTestPeer&) = delete;
  WsTestPeer& operator=(const WsTestPeer&) = delete;

  std::uint16_t port() const;

  // Dials the peer (plain WebSocket, client side, on the runtime) and returns
  // the client's connection once the peer has accepted it; nullptr on failure.
  // `before_handover` is given the client's socket descriptor once the
  // upgrade is done, before the connection is made of it.
  std::shared_ptr<tavrin_control_client::WebSocketConnection> connect(
      std::function<void(int descriptor)> before_handover = {});

  // The next message from the client, or Kind::timeout.
  PeerMessage next(std::chrono::milliseconds limit = 5000ms);
  // True when nothing arrives within `quiet`.
  bool silent_for(std::chrono::milliseconds quiet);

  void send_text(std::string text);
  void send_binary(std::string data);
  // A Close message with a normal status code (in raw framing, the TCP
  // connection stays open).
  void close();
  // Closes the TCP connection without a closing handshake.
  void drop();

  // When set, each command text received is answered at once by the
  // returned text (if any) instead of being recorded.
  void set_responder(std::function<std::optional<std::string>(const std::string&)> responder);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin_test
