/*
 * Wraps a bound Server together with its own SipRouter. bind installs route_server_event(router)
 * as the server's handler before returning, so every event the server receives goes to that
 * router. serve waits on the server until it yields a ClientError.
 */
#include <tavrin_control_client/sip_server.hpp>

#include <utility>

namespace tavrin_control_client {

SipServer::SipServer(std::shared_ptr<Server> server, std::shared_ptr<SipRouter> router)
    : server_(std::move(server)), router_(std::move(router)) {}

Result<std::shared_ptr<SipServer>> SipServer::bind(ServerConfig config) {
  auto server = Server::bind(std::move(config));
  // A bind failure is passed on as it is, and no router is made.
  if (!server) return std::unexpected(std::move(server.error()));
  auto router = SipRouter::make();
  (*server)->set_handler(route_server_event(router));
  return std::make_shared<SipServer>(std::move(*server), std::move(router));
}

boost::asio::awaitable<ClientError> SipServer::serve(std::shared_ptr<SipServer> sip_server, CallHandler call_handler) {
  // An empty handler leaves whatever call handler the router already has.
  if (call_handler) sip_server->router_->set_call_handler(std::move(call_handler));
  co_return co_await Server::serve(sip_server->server_);
}

}  // namespace tavrin_control_client
