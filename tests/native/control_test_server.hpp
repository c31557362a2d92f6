#pragma once
// A control server for the dial-out client's tests, on 127.0.0.1 and a free
// port, run on a thread of its own: it records each upgrade request and every
// command frame, answers commands from a script, and can refuse the upgrade
// with an HTTP status, accept it without a subprotocol, drop its connections
// (also each one right after its hello answer), and stop and start listening again on the same port. Optionally TLS.
// Every wait is bounded.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tavrin_control_client/json.hpp>

namespace tavrin_test {

using namespace std::chrono_literals;

struct UpgradeRecord {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

  // The value of the first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct UpgradeAnswer {
  unsigned status = 101;  // anything else: that HTTP answer, then the connection closes
  std::optional<std::string> subprotocol = std::string("tavrin-control.v1");  // nullopt: none named
};

// How the server ends a connection right after answering its hello.
enum class HangUp { none, close_frame, reset };

// Given each command frame (parsed) and the index of its connection (from 0);
// yields the reply text to send, if any.
using Responder = std::function<std::optional<std::string>(const tavrin_control_client::Value& command,
                                                           std::size_t connection)>;

// Reply texts.
std::string ok_reply(const std::string& id, const tavrin_control_client::Value& result);
std::string ok_reply_without_result(const std::string& id);
std::string error_reply(const std::string& id, std::string_view code, std::string_view message);
// hello: ok with a valid result; resync: ok with no channels; nothing else answered.
std::optional<std::string> default_answer(const tavrin_control_client::Value& command);

// A certificate and its key, in PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};
// A test CA and a server certificate for IP 127.0.0.1 that it signed, plus
// a self-signed certificate for the same address.
struct TlsFixture {
  std::string ca_pem;
  TlsIdentity signed_by_ca;
  TlsIdentity self_signed;
};
TlsFixture make_tls_fixture();

class ControlTestServer {
 public:
  explicit ControlTestServer(std::optional<TlsIdentity> tls = std::nullopt);
  ~ControlTestServer();
  ControlTestServer(const ControlTestServer&) = delete;
  ControlTestServer& operator=(const ControlTestServer&) = delete;

  std::uint16_t port() const;
  // ws://127.0.0.1:<port><path>, or wss:// with TLS.
  std::string url(std::string_view path = "/control/ws") const;

  void set_upgrade_answer(UpgradeAnswer answer);
  void set_responder(Responder responder);
  // From now on every connection is ended this way as soon as its hello
  // answer has been written (a server that keeps dropping new clients).
  void set_hang_up_after_hello(HangUp how);

  // TCP connections accepted so far.
  std::size_t connections() const;
  bool wait_connections(std::size_t n, std::chrono::milliseconds limit = 5000ms) const;
  std::vector<UpgradeRecord> upgrades() const;
  // Every command text received, in arrival order, across connections.
  std::vector<std::string> commands() const;
  bool wait_commands(std::size_t n, std::chrono::milliseconds limit = 5000ms) const;
  // Connections whose WebSocket has ended (Close message or end of stream).
  std::size_t ended() const;
  bool wait_ended(std::size_t n, std::chrono::milliseconds limit = 5000ms) const;

  // To the most recent connection that is still open.
  void send_text(std::string text);
  // Closes every open connection's socket, without a closing handshake.
  void drop_connections();
  // Closes the listener and drops every connection; later dials are refused.
  void stop_listening();
  // Listens again on the same port.
  void listen_again();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin_test
