// Our side of the command-path benchmark (command_bench.py): a Session over a
// WebSocket to the reply server, on the library's runtime.
//
//   bench_session_client commands PORT COUNT WINDOW [spread]
//       COUNT Session::request calls, WINDOW of them in flight, issued on the
//       session's own executor, or with "spread" on the runtime's executors
//       in turn (requests from tasks on other threads);
//   bench_session_client events PORT COUNT
//       asks the server to push COUNT events for one channel and counts their
//       arrival at the session's event sink.
//
// Prints {"commands":N,"seconds":S} or {"events":N,"seconds":S} on stdout.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/session.hpp>
#include <tavrin_control_client/websocket_connection.hpp>
#include <tavrin_control_client/write_failure_latch.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace tc = tavrin_control_client;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto limit = 300s;  // no run waits longer than this

asio::awaitable<std::shared_ptr<tc::WebSocketConnection>> dial(std::uint16_t port) {
  beast::websocket::stream<tc::WriteFailureLatch<beast::tcp_stream>> ws(tc::runtime::executor());
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
  if (cec) co_return nullptr;
  // Small frames go out at once, as from our client's own connection.
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  auto [hec] = co_await ws.async_handshake("127.0.0.1", "/", use_tuple);
  if (hec) co_return nullptr;
  co_return tc::WebSocketConnection::make(std::move(ws));
}

struct Opened {
  std::shared_ptr<tc::Session> session;
  asio::any_io_executor executor;  // the connection's, where its reader and writer run
};

Opened open(std::uint16_t port, tc::EventSink sink) {
  auto dialled = asio::co_spawn(tc::runtime::executor(), dial(port), asio::use_future);
  if (dialled.wait_for(10s) != std::future_status::ready) return {};
  auto connection = dialled.get();
  if (!connection) return {};
  auto executor = connection->executor();
  return {tc::Session::start(std::move(connection), tc::make_request_counter(), tc::Duration::from_millis(10000),
                             std::move(sink)),
          std::move(executor)};
}

struct Progress {
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> failures{0};
};

// One request after another until `count` have been taken across all lanes.
tc::awaitable<void> lane(std::shared_ptr<tc::Session> session, std::shared_ptr<Progress> progress,
                         std::uint64_t count) {
  while (progress->next.fetch_add(1) < count) {
    auto r = co_await session->request("sip", "answer", tc::Value{{"channel", "bench-channel"}}, tc::Value::object());
    if (!r) progress->failures.fetch_add(1);
  }
}

int commands(std::uint16_t port, std::uint64_t count, std::uint64_t window, bool spread) {
  auto [session, executor] = open(port, nullptr);
  if (!session) {
    std::fprintf(stderr, "bench_session_client: no connection\n");
    return 1;
  }
  auto progress = std::make_shared<Progress>();
  auto start = Clock::now();
  std::vector<std::future<void>> lanes;
  for (std::uint64_t i = 0; i < window; ++i)
    // Issued on the session's own executor, as a task that talks to one
    // session does: nothing crosses threads on the way out or back.
    lanes.push_back(asio::co_spawn(spread ? tc::runtime::executor() : executor, lane(session, progress, count),
                                   asio::use_future));
  for (auto& l : lanes) {
    if (l.wait_until(start + limit) != std::future_status::ready) {
      std::fprintf(stderr, "bench_session_client: timed out\n");
      std::_Exit(1);
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  session->shutdown()->signal();
  if (progress->failures.load() != 0) {
    std::fprintf(stderr, "bench_session_client: %llu requests failed\n",
                 static_cast<unsigned long long>(progress->failures.load()));
    return 1;
  }
  std::printf("{\"commands\":%llu,\"seconds\":%.6f}\n", static_cast<unsigned long long>(count), seconds);
  return 0;
}

int events(std::uint16_t port, std::uint64_t count) {
  struct Arrivals {
    std::atomic<std::uint64_t> seen{0};
    std::promise<Clock::time_point> last;
  };
  auto arrivals = std::make_shared<Arrivals>();
  auto last = arrivals->last.get_future();
  auto sink = std::make_shared<std::function<void(tc::EventFrame)>>([arrivals, count](tc::EventFrame) {
    if (arrivals->seen.fetch_add(1) + 1 == count) arrivals->last.set_value(Clock::now());
  });
  auto session = open(port, sink).session;
  if (!session) {
    std::fprintf(stderr, "bench_session_client: no connection\n");
    return 1;
  }
  auto start = Clock::now();
  auto asked = asio::co_spawn(tc::runtime::executor(),
                              session->request("bench", "push_events", tc::Value{{"channel", "bench-channel"}},
                                               tc::Value{{"count", count}}),
                              asio::use_future);
  if (asked.wait_until(start + limit) != std::future_status::ready || !asked.get()) {
    std::fprintf(stderr, "bench_session_client: push_events failed\n");
    std::_Exit(1);
  }
  if (count > 0 && last.wait_until(start + limit) != std::future_status::ready) {
    std::fprintf(stderr, "bench_session_client: %llu of %llu events arrived\n",
                 static_cast<unsigned long long>(arrivals->seen.load()), static_cast<unsigned long long>(count));
    std::_Exit(1);
  }
  double seconds = std::chrono::duration<double>((count > 0 ? last.get() : Clock::now()) - start).count();
  session->shutdown()->signal();
  std::printf("{\"events\":%llu,\"seconds\":%.6f}\n", static_cast<unsigned long long>(count), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "commands" && (argc == 5 || (argc == 6 && std::string_view(argv[5]) == "spread")))
    return commands(static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10)), std::strtoull(argv[3], nullptr, 10),
                    std::max<std::uint64_t>(1, std::strtoull(argv[4], nullptr, 10)), argc == 6);
  if (mode == "events" && argc == 4)
    return events(static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10)), std::strtoull(argv[3], nullptr, 10));
  std::fprintf(stderr, "usage: %s commands PORT COUNT WINDOW [spread] | events PORT COUNT\n", argv[0]);
  return 2;
}
