#pragma once
// The per-call-connect server: a TCP listener on which the call server opens
// one WebSocket connection per call it hands over.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/frames.hpp>
#include <tavrin_control_client/sip_router.hpp>
#include <tavrin_control_client/socket_address.hpp>
#include <tavrin_control_client/transport.hpp>

namespace tavrin_control_client {

struct ServerConfig {
  std::string app;    // shown in the "listening" log event only
  std::string token;  // the bearer token every per-call connection must present; never logged
  Duration reply_timeout = Duration::from_millis(10000);
  SocketAddress bind = SocketAddress::v4_unspecified(8790);
  // How long a peer may take to complete its upgrade request; nothing limits
  // a connection once it is open. Only tests shorten it.
  std::chrono::milliseconds handshake_timeout{30000};
};

// Where the events of every per-call connection go. Shared, and called from
// the readers of several connections at once.
class ServerEventHandler {
 public:
  virtual ~ServerEventHandler() = default;
  // One event and the session it arrived on; yields the queue a StasisStart opened.
  virtual std::optional<ChannelQueueId> call(EventFrame event, std::shared_ptr<Transport> transport) = 0;
  // The connection that opened `queues` has closed: no more events can come
  // for them. Queues that a newer call has taken over stay open.
  virtual void connection_closed(std::span<const ChannelQueueId> queues) = 0;
};

// The handler that feeds a server's router.
std::shared_ptr<ServerEventHandler> route_server_event(std::shared_ptr<SipRouter> router);

class Server {
 public:
  // Binds the listener to config.bind. On failure: Config "bind {addr}: {os text}".
  static Result<std::shared_ptr<Server>> bind(ServerConfig config);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Replaces the handler that connections accepted from now on receive.
  void set_handler(std::shared_ptr<ServerEventHandler> handler);
  // The bound address (with port 0 configured, the port the system chose);
  // on failure Config carrying the system's text.
  Result<SocketAddress> local_addr() const;
  const ServerConfig& config() const noexcept { return config_; }

  // Logs that it listens, then accepts for ever, each connection served by a detached task of its own;
  // running out of descriptors or memory only pauses it. Ends only with any other accept error
  // (WebSocket "accept: {}") or by cancellation (operation_aborted is thrown);
  // either way the listener stays bound and running connections go on.
  static boost::asio::awaitable<ClientError> serve(std::shared_ptr<Server> server);

  struct Listener;

 private:
  struct Private {};

 public:
  Server(Private, std::unique_ptr<Listener> listener, ServerConfig config);

 private:
  std::unique_ptr<Listener> listener_;
  ServerConfig config_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_id_;
  mutable std::mutex handler_mutex_;
  std::shared_ptr<ServerEventHandler> handler_;
};

}  // namespace tavrin_control_client
