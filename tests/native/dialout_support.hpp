#pragma once
// Shared helpers of the dial-out client tests.

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <tavrin_control_client/call_handle.hpp>
#include <tavrin_control_client/client.hpp>
#include <tavrin_control_client/sip_client.hpp>

#include "control_test_server.hpp"
#include "run_async.hpp"

namespace tavrin_test {

namespace tcc = tavrin_control_client;

inline tcc::ClientConfig config_for(const std::string& url, std::uint64_t reply_ms = 3000,
                                    std::uint64_t backoff_ms = 100) {
  tcc::ClientConfig config;
  config.url = url;
  config.app = "a";
  config.token = "tok";
  config.reply_timeout = tcc::Duration::from_millis(reply_ms);
  config.reconnect_backoff = tcc::Duration::from_millis(backoff_ms);
  return config;
}

// Starts a task on the runtime; its future is waited with a bound by the test.
template <class T>
std::future<T> start(tcc::awaitable<T> task) {
  return boost::asio::co_spawn(tcc::runtime::executor(), std::move(task), boost::asio::use_future);
}

template <class T>
bool ready_within(std::future<T>& f, std::chrono::milliseconds limit) {
  return f.wait_for(limit) == std::future_status::ready;
}

inline tcc::awaitable<tcc::Result<void>> handled() { co_return tcc::Result<void>{}; }

// Collects the calls that a router hands out.
class CallCollector {
 public:
  tcc::CallHandler handler() {
    return std::make_shared<std::function<tcc::awaitable<tcc::Result<void>>(std::shared_ptr<tcc::CallHandle>)>>(
        [this](std::shared_ptr<tcc::CallHandle> call) {
          // Notified under the lock: a test that has seen the call may
          // destroy the collector as soon as it has the lock back.
          std::lock_guard lock(mutex_);
          calls_.push_back(std::move(call));
          changed_.notify_all();
          return handled();
        });
  }

  // The n-th call (from 0), waiting for it with a bound.
  std::shared_ptr<tcc::CallHandle> wait(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return calls_.size() > n; })) return nullptr;
    return calls_[n];
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<tcc::CallHandle>> calls_;
};

}  // namespace tavrin_test
