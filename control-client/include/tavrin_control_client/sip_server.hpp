#pragma once
// A per-call server paired with the router its connections feed, and the
// write-once listener slot through which the Python class binds it lazily.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/server.hpp>
#include <tavrin_control_client/sip_router.hpp>
#include <tavrin_control_client/socket_address.hpp>
#include <tavrin_control_client/sync/async_mutex.hpp>

namespace tavrin_control_client {

class SipServer {
 public:
  // Server::bind, a new router, and the server's handler feeding that router.
  static Result<std::shared_ptr<SipServer>> bind(ServerConfig config);

  SipServer(std::shared_ptr<Server> server, std::shared_ptr<SipRouter> router);

  Result<SocketAddress> local_addr() const { return server_->local_addr(); }
  // Installs `call_handler` (when not null) into the router, then Server::serve.
  static boost::asio::awaitable<ClientError> serve(std::shared_ptr<SipServer> sip_server, CallHandler call_handler);

  const std::shared_ptr<Server>& server() const noexcept { return server_; }
  const std::shared_ptr<SipRouter>& router() const noexcept { return router_; }

 private:
  std::shared_ptr<Server> server_;
  std::shared_ptr<SipRouter> router_;
};

// Empty until the first successful bind, never emptied afterwards.
class ListenerSlot {
 public:
  struct Bound {
    std::shared_ptr<SipServer> server;
    std::string local_addr;  // the bound address in text form
    bool newly_bound;        // false when an earlier call had bound it
  };

  // The bound server, binding it first when the slot is empty. Concurrent
  // callers wait for the first and share its result; after a failure the
  // slot stays empty and the next call tries again.
  boost::asio::awaitable<Result<Bound>> get_or_bind(ServerConfig config);

  // The bound server, or null while none is bound; does not wait.
  std::shared_ptr<SipServer> bound_now() const;

 private:
  struct Held {
    std::shared_ptr<SipServer> server;
    std::string local_addr;
  };
  AsyncMutex<std::optional<Held>> listener_;
  // The server of listener_ once bound, for readers that cannot wait.
  mutable std::mutex published_mutex_;
  std::shared_ptr<SipServer> published_;
};

}  // namespace tavrin_control_client
