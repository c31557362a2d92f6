#pragma once
// The call server's side of per-call connections, for tests: dials a
// per-call server on 127.0.0.1 with chosen request headers, or sends raw
// bytes and collects the raw answer. Every wait is bounded.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ws_test_peer.hpp"

namespace tavrin_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An open per-call connection, client side.
class PerCallPeer {
 public:
  ~PerCallPeer();
  PerCallPeer(const PerCallPeer&) = delete;
  PerCallPeer& operator=(const PerCallPeer&) = delete;

  void send_text(std::string text);
  // The next message from the server, or Kind::timeout.
  PeerMessage next(std::chrono::milliseconds limit = 5000ms);
  // True when nothing arrives within `quiet`.
  bool silent_for(std::chrono::milliseconds quiet);
  // A Close message with a normal status code.
  void close();

  struct Impl;
  explicit PerCallPeer(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

struct DialOutcome {
  std::unique_ptr<PerCallPeer> peer;  // null when the upgrade failed
  std::string error;                  // why it failed
  std::optional<unsigned> status;     // the status of an answer other than 101
  std::string body;                   // that answer's body
  std::string subprotocol;            // Sec-WebSocket-Protocol of the 101 answer
};

// The WebSocket upgrade of a per-call dial, with `headers` added to the request.
DialOutcome dial_per_call(std::uint16_t port, const Headers& headers, std::chrono::milliseconds limit = 5000ms);

struct RawAnswer {
  bool connected = false;
  std::string bytes;    // everything the server sent
  bool closed = false;  // the server ended the connection within the limit
  std::chrono::milliseconds elapsed{0};
};

// Sends `request` as it is and reads until the server closes or `limit` passes.
RawAnswer raw_exchange(std::uint16_t port, std::string request, std::chrono::milliseconds limit = 3000ms);

// A well-formed upgrade request for 127.0.0.1:port with `extra` header lines
// (each ending in CRLF) before the blank line.
std::string upgrade_request(std::uint16_t port, const std::string& extra);

}  // namespace tavrin_test
