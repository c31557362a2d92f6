#pragma once
// The accept loop of the per-call server, apart from the socket type so that
// its error handling can be driven with any source of accept outcomes.

#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <tavrin_control_client/client_error.hpp>

namespace tavrin_control_client {

// Errors that accept(2) reports for one pending connection that failed
// (ECONNABORTED, EPROTO and the network errors Linux passes on): that
// connection is lost, the listener is fine.
bool accept_error_is_per_connection(const boost::system::error_code& ec) noexcept;

// Accepts for ever: `accept_next()` yields (error, connection) and each
// connection goes to `start(connection)`. An error that belongs to one
// pending connection is skipped; any other ends the loop with
// WebSocket "accept: {}". A cancelled loop throws operation_aborted.
template <class AcceptNext, class Start>
boost::asio::awaitable<ClientError> run_accept_loop(AcceptNext accept_next, Start start) {
  for (;;) {
    auto [ec, connection] = co_await accept_next();
    if (!ec) {
      start(std::move(connection));
      continue;
    }
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    if (accept_error_is_per_connection(ec)) continue;
    co_return ClientError::websocket("accept: " + ec.message());
  }
}

}  // namespace tavrin_control_client
