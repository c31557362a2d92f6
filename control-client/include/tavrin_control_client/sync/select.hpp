#pragma once
// A wait for the first of two operations. The loser is cancelled. When both
// have finished with a result by the time the race is decided, the branch
// checked first wins; which one is checked first is drawn at random, with
// equal chance, from a per-thread generator, so neither side can starve the
// other. A loser's result that arrived anyway is dropped.

#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <tavrin_control_client/sync/timeout.hpp>
#include <tavrin_control_client/sync/waiters.hpp>

namespace tavrin_control_client {

namespace sync_detail {

// GCC reports Asio's coroutine frame allocator (aligned new paired with its
// own aligned delete) as mismatched once it inlines both into this frame.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
template <class A, class B>
boost::asio::awaitable<std::variant<value_or_monostate<A>, value_or_monostate<B>>> select_race_on_strand(
    boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  namespace asio = boost::asio;
  using VA = value_or_monostate<A>;
  using VB = value_or_monostate<B>;
  using Out = std::variant<VA, VB>;
  auto ex = co_await asio::this_coro::executor;
  std::exception_ptr ea, eb;
  std::optional<VA> ra;
  std::optional<VB> rb;
  bool a_first_in_order;  // completed first
  bool a_checked_first = coin();
  if (a_checked_first) {
    auto [order, e0, r0, e1, r1] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, wrap_optional(std::move(a)), asio::deferred),
                                                         asio::co_spawn(ex, wrap_optional(std::move(b)), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    a_first_in_order = order[0] == 0;
    ea = e0, ra = std::move(r0), eb = e1, rb = std::move(r1);
  } else {
    auto [order, e0, r0, e1, r1] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, wrap_optional(std::move(b)), asio::deferred),
                                                         asio::co_spawn(ex, wrap_optional(std::move(a)), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    a_first_in_order = order[0] == 1;
    eb = e0, rb = std::move(r0), ea = e1, ra = std::move(r1);
  }
  bool a_ok = !ea && ra;
  bool b_ok = !eb && rb;
  if (a_ok && b_ok) {
    if (a_checked_first) co_return Out(std::in_place_index<0>, std::move(*ra));
    co_return Out(std::in_place_index<1>, std::move(*rb));
  }
  if (a_first_in_order) {
    if (ea) std::rethrow_exception(ea);
    co_return Out(std::in_place_index<0>, std::move(*ra));
  }
  if (eb) std::rethrow_exception(eb);
  co_return Out(std::in_place_index<1>, std::move(*rb));
}

template <class A, class B>
boost::asio::awaitable<std::variant<value_or_monostate<A>, value_or_monostate<B>>> select_race(
    boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  if (runtime::runs_serially(ex)) co_return co_await select_race_on_strand(std::move(a), std::move(b));
  co_return co_await asio::co_spawn(make_race_strand(ex), select_race_on_strand(std::move(a), std::move(b)),
                                    asio::use_awaitable);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace sync_detail

// Branches without a value show as std::monostate.
template <class A, class B>
awaitable<std::variant<sync_detail::value_or_monostate<A>, sync_detail::value_or_monostate<B>>> select_fair(
    awaitable<A> a, awaitable<B> b) {
  return sync_detail::select_race(std::move(a), std::move(b));
}

}  // namespace tavrin_control_client
