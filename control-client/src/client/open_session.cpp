// One connection attempt of the dial-out client: dial, start the session,
// exchange hello. A stop of the client ends the attempt wherever it waits.

#include <tavrin_control_client/client.hpp>

#include <experimental/scope>
#include <string>
#include <utility>

#include <tavrin_control_client/log.hpp>
#include <tavrin_control_client/results.hpp>
#include <tavrin_control_client/sync/select.hpp>

#include "client/websocket_dial.hpp"

namespace tavrin_control_client {

void abandon_session(const std::shared_ptr<Session>& session) {
  session->shutdown()->signal();
  session->close();
}

namespace {

// The attempt up to a session with hello done. The session goes into
// `opened` as soon as it is started, so that whoever ends the attempt finds
// it there, whatever the attempt was waiting for at the time.
boost::asio::awaitable<Result<std::shared_ptr<Session>>> attempt(std::shared_ptr<ClientShared> self,
                                                                 std::shared_ptr<std::shared_ptr<Session>> opened) {
  auto request = build_request(self->config.url, self->config.token);
  if (!request) co_return std::unexpected(std::move(request.error()));

  auto connection = co_await dial_websocket(std::move(*request));
  if (!connection) co_return std::unexpected(std::move(connection.error()));

  auto session = Session::start(std::move(*connection), self->next_id, self->config.reply_timeout,
                                Client(self).event_sink());
  *opened = session;
  self->opening(session);

  Value args = Value::object();
  args["app"] = self->config.app;
  args["protocol"] = self->config.protocol;
  auto reply = co_await session->request(std::nullopt, "hello", Value(nullptr), std::move(args));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto hello = HelloResult::from_value(*reply);
  if (!hello) co_return std::unexpected(ClientError::handshake("bad hello reply: " + hello.error()));
  if (hello->subprotocol != control_subprotocol) {
    co_return std::unexpected(ClientError::handshake("server negotiated subprotocol " + hello->subprotocol +
                                                     ", expected " + std::string(control_subprotocol)));
  }
  if (log_enabled()) {
    log(Level::Info, targets::client, "control: handshake complete",
        {{"app", self->config.app}, {"protocol", std::to_string(hello->protocol)}});
  }
  co_return session;
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<Session>>> ClientShared::open_session(
    std::shared_ptr<ClientShared> self) {
  // The ticket before the look at the flag: a stop in between is not missed.
  auto ticket = self->stop.prepare();
  if (self->is_closed()) co_return std::unexpected(ClientError::closed());

  auto opened = std::make_shared<std::shared_ptr<Session>>();
  // A session that is not handed on is stopped on every way out: a failed
  // hello, a stop, or the caller giving up on the attempt. Its reader would
  // otherwise keep it connected, with hello done, where no one uses it.
  std::experimental::scope_exit stop_unless_handed_on([&opened] {
    if (*opened) abandon_session(*opened);
  });
  // Both branches have finished once the race is decided, so `opened` is
  // settled when it is read below.
  auto first = co_await select_fair(attempt(self, opened), ticket.wait());
  if (first.index() == 1) co_return std::unexpected(ClientError::closed());
  auto outcome = std::move(std::get<0>(first));
  if (outcome) opened->reset();
  co_return outcome;
}

}  // namespace tavrin_control_client
