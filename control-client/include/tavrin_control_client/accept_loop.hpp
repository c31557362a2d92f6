#pragma once
// The accept loop of the per-call server, apart from the socket type so that
// its error handling can be driven with any source of accept outcomes.

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/log.hpp>

namespace tavrin_control_client {

// Errors that accept(2) reports for one pending connection that failed
// (ECONNABORTED, EPROTO and the network errors Linux passes on): that
// connection is lost, the listener is fine.
bool accept_error_is_per_connection(const boost::system::error_code& ec) noexcept;

// Errors by which accept(2) says that the process or the system has run out
// of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM). They pass as
// connections end, so they must not end the listener: anyone who can reach
// the port could otherwise stop it by holding connections open.
bool accept_error_is_resource_shortage(const boost::system::error_code& ec) noexcept;

// How long the loop pauses after a resource shortage: 50 ms, doubled with
// each shortage in a row up to 1 s; an accepted connection starts it over.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds first{50};
  static constexpr std::chrono::milliseconds longest{1000};

  std::chrono::milliseconds next() noexcept {
    const auto pause = pause_;
    pause_ = std::min(pause_ * 2, longest);
    return pause;
  }
  void reset() noexcept { pause_ = first; }

 private:
  std::chrono::milliseconds pause_ = first;
};

namespace detail {

inline boost::asio::awaitable<void> throw_if_cancelled() {
  if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace detail

// Accepts for ever: `accept_next()` yields (error, connection) and each
// connection goes to `start(connection)`. An error that belongs to one
// pending connection is skipped; a resource shortage is logged at WARN and
// followed by `pause(duration)` (an awaitable) before the next accept; any
// other error ends the loop with WebSocket "accept: {}". A cancelled loop
// throws operation_aborted.
template <class AcceptNext, class Start, class Pause>
boost::asio::awaitable<ClientError> run_accept_loop(AcceptNext accept_next, Start start, Pause pause) {
  AcceptBackoff backoff;
  for (;;) {
    auto [ec, connection] = co_await accept_next();
    if (!ec) {
      backoff.reset();
      start(std::move(connection));
      continue;
    }
    co_await detail::throw_if_cancelled();
    if (accept_error_is_per_connection(ec)) continue;
    if (!accept_error_is_resource_shortage(ec)) co_return ClientError::websocket("accept: " + ec.message());
    if (log_enabled()) {
      log(Level::Warn, targets::server, "control: accept failed \u2014 retrying", {{"error", ec.message()}});
    }
    co_await pause(backoff.next());
    co_await detail::throw_if_cancelled();
  }
}

}  // namespace tavrin_control_client
