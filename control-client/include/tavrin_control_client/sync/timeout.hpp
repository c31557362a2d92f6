#pragma once
// A wait with a deadline.

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <tavrin_control_client/sync/waiters.hpp>

namespace tavrin_control_client {

namespace sync_detail {

template <class T>
boost::asio::awaitable<std::optional<T>> wrap_optional(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

inline boost::asio::awaitable<std::optional<std::monostate>> wrap_optional(boost::asio::awaitable<void> op) {
  co_await std::move(op);
  co_return std::optional<std::monostate>(std::in_place);
}

template <class T>
using value_or_monostate = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// GCC 16 pairs the coroutine frame's class operator delete with the aligned
// operator new it inlines from Asio's recycling allocator, and warns of a
// mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class T>
boost::asio::awaitable<std::optional<value_or_monostate<T>>> deadline_race_on_strand(
    boost::asio::awaitable<T> op, std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto [order, op_error, op_value, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, wrap_optional(std::move(op)), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)order;
  // An operation that finished with its result keeps it, even when the
  // deadline ran out at the same moment: nothing it took is lost.
  if (!op_error) co_return std::move(op_value);
  // The operation was cancelled because the deadline passed.
  if (!timer_error) co_return std::nullopt;
  // Otherwise the whole wait was cancelled from outside, or the operation
  // failed on its own.
  std::rethrow_exception(op_error);
}

template <class T>
boost::asio::awaitable<std::optional<value_or_monostate<T>>> deadline_race(
    boost::asio::awaitable<T> op, std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  if (runtime::runs_serially(ex)) co_return co_await deadline_race_on_strand(std::move(op), deadline);
  co_return co_await asio::co_spawn(make_race_strand(ex), deadline_race_on_strand(std::move(op), deadline),
                                    asio::use_awaitable);
}
#pragma GCC diagnostic pop

}  // namespace sync_detail

// Runs `op` until it finishes or the deadline passes, whichever is first.
// nullopt: the deadline passed first and `op` was cancelled (a result `op`
// produced anyway is returned instead). Exceptions of `op` propagate.
template <class T>
  requires(!std::is_void_v<T>)
awaitable<std::optional<T>> with_deadline(awaitable<T> op, std::chrono::steady_clock::time_point deadline) {
  return sync_detail::deadline_race(std::move(op), deadline);
}

// The same for an operation without a value.
inline awaitable<std::optional<std::monostate>> with_deadline(awaitable<void> op,
                                                              std::chrono::steady_clock::time_point deadline) {
  return sync_detail::deadline_race(std::move(op), deadline);
}

// Now plus `d`, saturating at the clock's largest time point (a negative `d`
// counts as zero).
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds d) {
  using clock = std::chrono::steady_clock;
  auto now = clock::now();
  if (d <= std::chrono::nanoseconds::zero()) return now;
  auto room = clock::time_point::max() - now;
  if (std::chrono::duration_cast<std::chrono::nanoseconds>(room) <= d) return clock::time_point::max();
  return now + std::chrono::duration_cast<clock::duration>(d);
}

}  // namespace tavrin_control_client
