// The listener of the per-call server and its accept loop.

#include <tavrin_control_client/server.hpp>

#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tavrin_control_client/accept_loop.hpp>
#include <tavrin_control_client/log.hpp>
#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/session.hpp>

#include "server/endpoint.hpp"
#include "server/serve_connection.hpp"

namespace tavrin_control_client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Every accept of one listener runs on its strand, so that several serve()
// calls may share the acceptor.
struct Server::Listener {
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;

  Listener() : strand(asio::make_strand(runtime::executor())), acceptor(strand) {}
};

Server::Server(Private, std::unique_ptr<Listener> listener, ServerConfig config)
    : listener_(std::move(listener)), config_(std::move(config)), next_id_(make_request_counter()) {}

Server::~Server() = default;

Result<std::shared_ptr<Server>> Server::bind(ServerConfig config) {
  auto listener = std::make_unique<Listener>();
  const auto endpoint = to_endpoint(config.bind);
  boost::system::error_code ec;
  // The runtime's listener defaults: address reuse (so a port in TIME_WAIT
  // can be bound again) and the system's largest backlog.
  listener->acceptor.open(endpoint.protocol(), ec);
  if (!ec) listener->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener->acceptor.bind(endpoint, ec);
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ClientError::config("bind " + to_string(config.bind) + ": " + ec.message()));
  return std::make_shared<Server>(Private{}, std::move(listener), std::move(config));
}

void Server::set_handler(std::shared_ptr<ServerEventHandler> handler) {
  std::shared_ptr<ServerEventHandler> earlier;
  std::lock_guard lock(handler_mutex_);
  earlier = std::exchange(handler_, std::move(handler));
}

Result<SocketAddress> Server::local_addr() const {
  boost::system::error_code ec;
  auto endpoint = listener_->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ClientError::config(ec.message()));
  return from_endpoint(endpoint);
}

namespace {

asio::awaitable<ClientError> accept_loop(std::shared_ptr<Server> server, Server::Listener& listener,
                                         std::shared_ptr<std::atomic<std::uint64_t>> next_id,
                                         std::mutex& handler_mutex,
                                         const std::shared_ptr<ServerEventHandler>& handler) {
  auto accept_next = [&listener]() -> asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> {
    // The connection gets a worker of its own; the listener's strand serves
    // accepts only. The handshake's time limit fires on the socket's
    // executor, so the connection's task runs on that same worker. The
    // socket is made here, before the accept starts, so that a failure to
    // make it is this accept's outcome rather than an exception lost in
    // the accept's completion.
    std::optional<tcp::socket> peer;
    boost::system::error_code made;
    try {
      peer.emplace(runtime::executor());
    } catch (const std::system_error& e) {
      made.assign(e.code().value(), boost::system::system_category());
    } catch (const boost::system::system_error& e) {
      made = e.code();
    } catch (const std::bad_alloc&) {
      made.assign(ENOMEM, boost::system::system_category());
    }
    if (made) co_return std::tuple{made, tcp::socket(listener.strand)};
    auto [ec] = co_await listener.acceptor.async_accept(*peer, asio::as_tuple(asio::use_awaitable));
    co_return std::tuple{ec, std::move(*peer)};
  };
  auto pause = [&listener](std::chrono::milliseconds length) -> asio::awaitable<void> {
    asio::steady_timer timer(listener.strand, length);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // a cancelled pause ends the loop there
  };
  auto start = [&](tcp::socket socket) {
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    // Each event and reply is a small frame sent at once, not held back
    // behind an unacknowledged one (the session corks the socket to send
    // several together).
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto& config = server->config();
    ConnectionInputs inputs{ec ? SocketAddress{} : from_endpoint(peer), config.token, config.reply_timeout, next_id,
                            nullptr, config.handshake_timeout};
    {
      std::lock_guard lock(handler_mutex);
      inputs.handler = handler;
    }
    auto home = socket.get_executor();
    runtime::spawn_detached(std::move(home), serve_connection(std::move(socket), std::move(inputs)));
  };
  co_return co_await run_accept_loop(accept_next, start, pause);
}

}  // namespace

asio::awaitable<ClientError> Server::serve(std::shared_ptr<Server> server) {
  if (log_enabled()) {
    log(Level::Info, targets::server, "control: per-call-connect server listening",
        {{"listen", to_string(server->config_.bind)}, {"app", server->config_.app}});
  }
  auto& listener = *server->listener_;
  co_return co_await asio::co_spawn(
      listener.strand, accept_loop(server, listener, server->next_id_, server->handler_mutex_, server->handler_),
      asio::use_awaitable);
}

}  // namespace tavrin_control_client
