// The supervised connection of the dial-out client: reconnect at once when
// a session that had been up a while closes, a fixed back-off after each
// failed attempt and after a session that closed soon after its hello,
// resync after every reconnect.

#include <tavrin_control_client/client.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tavrin_control_client/log.hpp>
#include <tavrin_control_client/results.hpp>
#include <tavrin_control_client/sync/select.hpp>

namespace tavrin_control_client {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d.to_nanoseconds_saturated());
  co_await timer.async_wait(asio::use_awaitable);
}

void log_error(std::string_view message, const std::string& error) {
  if (log_enabled()) log(Level::Warn, targets::client, message, {{"error", error}});
}

}  // namespace

// Both waits take their ticket on `stop` before looking at the closed flag,
// so a close that lands between that look and the wait is not missed.
asio::awaitable<StopOr> wait_closed_or_stop(std::shared_ptr<ClientShared> shared, std::shared_ptr<Session> session) {
  auto ticket = shared->stop.prepare();
  if (shared->is_closed()) co_return StopOr::stop;
  auto first = co_await select_fair(session->closed(), ticket.wait());
  co_return first.index() == 1 ? StopOr::stop : StopOr::other;
}

asio::awaitable<StopOr> wait_backoff_or_stop(std::shared_ptr<ClientShared> shared) {
  auto ticket = shared->stop.prepare();
  if (shared->is_closed()) co_return StopOr::stop;
  auto first = co_await select_fair(sleep_for(shared->config.reconnect_backoff), ticket.wait());
  co_return first.index() == 1 ? StopOr::stop : StopOr::other;
}

std::optional<std::expected<std::size_t, std::string>> ClientShared::reattach_listed(
    const ReplyFrame& reply, std::span<const ChannelQueueId> before) {
  if (reply.status != ReplyStatus::ok) return std::nullopt;  // the task logs the refusal
  auto result = ResyncResult::from_value(reply.result ? *reply.result : Value(nullptr));
  if (!result) return std::unexpected(std::move(result.error()));
  // What was open before the connection was lost: the listed channels get
  // new queues in their place, the others can get no more events and end.
  // Calls that the new session has brought meanwhile are not among them.
  const std::size_t count = result->channels.size();
  for (auto& snapshot : result->channels) dispatch(SipInput{std::move(snapshot)});
  std::lock_guard lock(handler_mutex_);
  if (handler_) handler_->end_queues(before);
  return count;
}

asio::awaitable<void> ClientShared::resync(std::shared_ptr<ClientShared> self, std::shared_ptr<Session> session,
                                           std::vector<ChannelQueueId> before) {
  // The reader re-attaches the channels as it reads the answer, before it
  // reads on: a frame the server sends behind its answer concerns the call
  // as the answer lists it, so it must find the re-attached call's queue,
  // and one sent ahead of it the queue of the call it replaces. What the
  // reader made of the answer is written before the reply reaches this task.
  auto reattached = std::make_shared<std::optional<std::expected<std::size_t, std::string>>>();
  auto reply = co_await session->request_then(
      std::nullopt, "resync", Value(nullptr), Value(nullptr),
      [weak = self->weak_from_this(), before = std::move(before), reattached](const ReplyFrame& answer) {
        if (auto shared = weak.lock()) *reattached = shared->reattach_listed(answer, before);
      });
  if (!reply) {
    log_error("control: resync after reconnect failed", reply.error().message());
    co_return;
  }
  const auto& made = *reattached;
  if (!made) co_return;  // the client went away as the answer came
  if (!*made) {
    log_error("control: resync result unparseable", made->error());
    co_return;
  }
  const std::size_t count = **made;
  if (count != 0 && log_enabled()) {
    log(Level::Info, targets::client, "control: reattached channels after reconnect",
        {{"count", std::to_string(count)}});
  }
}

asio::awaitable<Result<void>> Client::supervise() {
  auto shared = shared_;
  // However the loop ends (a cancellation included), calls that nothing
  // will feed any more get their queues ended.
  RunPresence presence(shared);
  std::shared_ptr<Session> live;
  std::chrono::steady_clock::time_point live_since;
  for (;;) {
    if (!live) {
      auto stored = shared->stored_session();
      live = std::move(stored.session);
      live_since = stored.since;
      if (live && live->is_closed()) {
        // Closed before the loop looked: no connection was lost under its
        // watch, so it is replaced without the warning, and at once.
        shared->take_session();
        live.reset();
      }
    }
    if (live) {
      if (co_await wait_closed_or_stop(shared, live) == StopOr::stop) co_return Result<void>{};
      if (!shared->is_closed()) {
        log(Level::Warn, targets::client, "control: connection closed \u2014 reconnecting");
      }
      shared->take_session();
      live.reset();
      // A session that closed within the back-off of its hello answer counts
      // as a failed attempt: a server that accepts and then drops every
      // client would otherwise be dialled as fast as the client can.
      const auto backoff = shared->config.reconnect_backoff.to_nanoseconds_saturated();
      if (std::chrono::steady_clock::now() - live_since < backoff &&
          co_await wait_backoff_or_stop(shared) == StopOr::stop) {
        co_return Result<void>{};
      }
      continue;
    }

    if (shared->is_closed()) co_return Result<void>{};
    // The calls open before the new session can route anything.
    auto before = shared->open_queues();
    auto opened = co_await ClientShared::open_session(shared);
    // A stop during the attempt is not lost: it ends the loop now, and a
    // session that the attempt opened is not kept.
    if (shared->is_closed()) {
      if (opened) {
        (*opened)->shutdown()->signal();
        (*opened)->close();
      }
      co_return Result<void>{};
    }
    if (opened) {
      live_since = std::chrono::steady_clock::now();
      if (!shared->store_session(*opened)) {
        (*opened)->shutdown()->signal();
        (*opened)->close();
        co_return Result<void>{};
      }
      co_await ClientShared::resync(shared, *opened, std::move(before));
      live = std::move(*opened);
      continue;
    }
    // A refused token stays refused; any other answer (a proxy's 502 or 503
    // while the call server restarts) is a failed attempt like the others.
    if (opened.error().refuses_token()) co_return std::unexpected(std::move(opened.error()));
    log_error("control: reconnect failed \u2014 backing off", opened.error().message());
    if (co_await wait_backoff_or_stop(shared) == StopOr::stop) co_return Result<void>{};
  }
}

}  // namespace tavrin_control_client
