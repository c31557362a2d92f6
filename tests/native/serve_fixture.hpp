#pragma once
// A per-call server bound to 127.0.0.1 on a free port, for tests: runs
// serve() in the background, hands every new call to a queue the test reads,
// and stops serving when it goes. Every wait is bounded.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/sip_server.hpp>
#include <tavrin_control_client/sync/timeout.hpp>
#include <tavrin_control_client/sync/unbounded_queue.hpp>

#include "run_async.hpp"

namespace tavrin_test {

using namespace std::chrono_literals;
namespace tcc = tavrin_control_client;

inline constexpr const char* test_token = "T0k3n-for-tests-only";

inline tcc::ServerConfig loopback_config(std::uint16_t port = 0) {
  tcc::ServerConfig config;
  config.app = "percall-test";
  config.token = test_token;
  config.reply_timeout = tcc::Duration::from_millis(5000);
  config.bind = tcc::SocketAddress::v4({127, 0, 0, 1}, port);
  return config;
}

// One serve() of a server, running until stop() or the end of the scope.
class BackgroundServe {
 public:
  BackgroundServe(std::shared_ptr<tcc::SipServer> server, tcc::CallHandler handler)
      : strand_(boost::asio::make_strand(tcc::runtime::executor())),
        signal_(std::make_shared<boost::asio::cancellation_signal>()) {
    auto promise = std::make_shared<std::promise<std::optional<tcc::ClientError>>>();
    done_ = promise->get_future();
    boost::asio::co_spawn(strand_, tcc::SipServer::serve(std::move(server), std::move(handler)),
                          boost::asio::bind_cancellation_slot(
                              signal_->slot(), [promise](std::exception_ptr e, tcc::ClientError error) {
                                if (e)
                                  promise->set_value(std::nullopt);  // cancelled
                                else
                                  promise->set_value(std::move(error));
                              }));
  }
  ~BackgroundServe() { stop(); }

  // True while serve() has not ended.
  bool running() const { return done_.valid() && done_.wait_for(0s) == std::future_status::timeout; }

  // Cancels serve() and waits for it to end; nullopt when it ended by the cancellation.
  std::optional<tcc::ClientError> stop() {
    if (!done_.valid()) return stopped_;
    boost::asio::post(strand_, [signal = signal_] { signal->emit(boost::asio::cancellation_type::all); });
    if (done_.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "serve() did not end after its cancellation";
      std::abort();
    }
    stopped_ = done_.get();
    return stopped_;
  }

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
  std::future<std::optional<tcc::ClientError>> done_;
  std::optional<tcc::ClientError> stopped_;
};

// Every call the server hands over lands in `calls`.
struct CallQueue {
  std::pair<tcc::QueueSender<std::shared_ptr<tcc::CallHandle>>, tcc::QueueReceiver<std::shared_ptr<tcc::CallHandle>>>
      queue = tcc::make_unbounded_queue<std::shared_ptr<tcc::CallHandle>>();

  tcc::CallHandler handler() {
    auto tx = queue.first;
    return std::make_shared<
        std::function<boost::asio::awaitable<tcc::Result<void>>(std::shared_ptr<tcc::CallHandle>)>>(
        [tx](std::shared_ptr<tcc::CallHandle> call) -> boost::asio::awaitable<tcc::Result<void>> {
          (void)tx.push(std::move(call));
          co_return tcc::Result<void>{};
        });
  }

  // The next call, or null after `limit`.
  std::shared_ptr<tcc::CallHandle> next(std::chrono::milliseconds limit = 5s) {
    auto got = run_async(tcc::with_deadline(queue.second.recv(), tcc::deadline_after(limit)), limit + 5s);
    if (!got || !*got) return nullptr;
    return **got;
  }
};

// A bound server with serve() running and its calls in a queue.
struct ServingServer {
  explicit ServingServer(tcc::ServerConfig config = loopback_config()) {
    auto bound = tcc::SipServer::bind(std::move(config));
    if (!bound) throw std::runtime_error(bound.error().message());
    server = *bound;
    port = server->local_addr()->port;
    serving.emplace(server, calls.handler());
  }

  std::shared_ptr<tcc::SipServer> server;
  std::uint16_t port = 0;
  CallQueue calls;
  std::optional<BackgroundServe> serving;
};

// Starts one command on a call; the result arrives in the future.
inline std::future<tcc::Result<tcc::Value>> start_command(const std::shared_ptr<tcc::CallHandle>& call,
                                                          std::string verb) {
  return boost::asio::co_spawn(tcc::runtime::executor(),
                               call->transport->command("sip", std::move(verb), call->channel_target(),
                                                        tcc::Value::object()),
                               boost::asio::use_future);
}

inline std::string stasis_start(const std::string& channel) {
  return R"({"type":"event","event":"StasisStart","channel":")" + channel + R"(","app":"percall-test"})";
}

}  // namespace tavrin_test
