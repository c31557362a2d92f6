#pragma once
// Test helpers for bounded waiting: polling a condition, a latch whose waits
// are bounded, and an awaitable that yields a value after a delay (noting
// whether it was cancelled instead).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

// A latch that opens once counted down `count` times. Threads that must block
// until then sleep on it rather than poll, so hundreds of them cost nothing
// while they wait; each wait is bounded, so a test whose latch never opens
// fails instead of hanging.
class TimedLatch {
 public:
  explicit TimedLatch(int count = 1) : count_(count) {}

  void count_down() {
    bool opened;
    {
      std::lock_guard lock(mutex_);
      opened = count_ > 0 && --count_ == 0;
    }
    if (opened) opened_.notify_all();
  }

  bool is_open() {
    std::lock_guard lock(mutex_);
    return count_ == 0;
  }

  // True once open; false if `limit` passed first.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, limit, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  int count_;
};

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
