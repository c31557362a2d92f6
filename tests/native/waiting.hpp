#pragma once
// Test helpers for bounded waiting: polling a condition, and an awaitable that
// yields a value after a delay (noting whether it was cancelled instead).

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tavrin_control_client/runtime.hpp>

namespace tavrin_test {

// Polls `cond` until it holds or `limit` has passed; false on the latter.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

template <class T>
boost::asio::awaitable<T> after(std::chrono::milliseconds d, T value, std::atomic<bool>* cancelled = nullptr) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  try {
    co_await timer.async_wait(boost::asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    if (cancelled) *cancelled = true;
    throw;
  }
  co_return value;
}

}  // namespace tavrin_test
