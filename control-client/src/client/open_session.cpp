// One connection attempt of the dial-out client: dial, start the session,
// exchange hello.

#include <tavrin_control_client/client.hpp>

#include <string>
#include <utility>

#include <tavrin_control_client/log.hpp>
#include <tavrin_control_client/results.hpp>

#include "client/websocket_dial.hpp"

namespace tavrin_control_client {
namespace {

// Stops a session that will never be used: its writer sends a Close message,
// its waiting requests fail with Closed.
void abandon(const std::shared_ptr<Session>& session) {
  session->shutdown()->signal();
  session->close();
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<Session>>> ClientShared::open_session(
    std::shared_ptr<ClientShared> self) {
  auto request = build_request(self->config.url, self->config.token);
  if (!request) co_return std::unexpected(std::move(request.error()));

  auto connection = co_await dial_websocket(std::move(*request));
  if (!connection) co_return std::unexpected(std::move(connection.error()));

  auto session = Session::start(std::move(*connection), self->next_id, self->config.reply_timeout,
                                Client(self).event_sink());
  self->opening(session);

  Value args = Value::object();
  args["app"] = self->config.app;
  args["protocol"] = self->config.protocol;
  auto reply = co_await session->request(std::nullopt, "hello", Value(nullptr), std::move(args));
  if (!reply) {
    abandon(session);
    co_return std::unexpected(std::move(reply.error()));
  }
  auto hello = HelloResult::from_value(*reply);
  if (!hello) {
    abandon(session);
    co_return std::unexpected(ClientError::handshake("bad hello reply: " + hello.error()));
  }
  if (hello->subprotocol != control_subprotocol) {
    abandon(session);
    co_return std::unexpected(ClientError::handshake("server negotiated subprotocol " + hello->subprotocol +
                                                     ", expected " + std::string(control_subprotocol)));
  }
  if (log_enabled()) {
    log(Level::Info, targets::client, "control: handshake complete",
        {{"app", self->config.app}, {"protocol", std::to_string(hello->protocol)}});
  }
  co_return session;
}

}  // namespace tavrin_control_client
