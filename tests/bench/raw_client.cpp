// The floor of the command-path benchmark: a bare Beast WebSocket client on
// one thread, no control library. It writes the same command frames as the
// session does and keeps `window` of them in flight until `count` replies are
// read, then prints {"commands":N,"seconds":S} on stdout.
//
// Usage: bench_raw_client PORT COUNT WINDOW

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Run {
  explicit Run(asio::io_context& io) : ws(io), wake(io), deadline(io) {}
  websocket::stream<tcp::socket> ws;
  asio::steady_timer wake;      // the writer waits on it while the window is full
  asio::steady_timer deadline;  // a stalled server ends the run instead of hanging it
  std::uint64_t count = 0, window = 1, sent = 0, received = 0;
  const char* failure = nullptr;
};

asio::awaitable<void> writer(Run& run) {
  std::string frame;
  while (run.sent < run.count && !run.failure) {
    while (run.sent - run.received >= run.window && !run.failure) {
      run.wake.expires_at(Clock::time_point::max());
      co_await run.wake.async_wait(use_tuple);
    }
    if (run.failure) break;
    frame.assign(R"({"id":"c-)")
        .append(std::to_string(++run.sent))
        .append(R"(","type":"command","module":"sip","verb":"answer","target":{"channel":"bench-channel"},"args":{}})");
    auto [ec, n] = co_await run.ws.async_write(asio::buffer(frame), use_tuple);
    if (ec) run.failure = "write failed";
  }
}

asio::awaitable<void> reader(Run& run) {
  beast::flat_buffer buffer;
  while (run.received < run.count) {
    buffer.clear();
    auto [ec, n] = co_await run.ws.async_read(buffer, use_tuple);
    if (ec) {
      run.failure = "read failed";
      break;
    }
    std::string_view reply(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (reply.find(R"("status":"ok")") == std::string_view::npos) {
      run.failure = "a reply was not ok";
      break;
    }
    ++run.received;
    run.wake.cancel();
  }
  run.wake.cancel();
}

asio::awaitable<void> bench(Run& run, std::uint16_t port, double& seconds) {
  auto [cec] = co_await beast::get_lowest_layer(run.ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
  if (cec) {
    run.failure = "connect failed";
    run.deadline.cancel();
    co_return;
  }
  // Small frames go out at once, as from an asyncio transport or our client.
  beast::get_lowest_layer(run.ws).set_option(tcp::no_delay(true));
  auto [hec] = co_await run.ws.async_handshake("127.0.0.1", "/", use_tuple);
  if (hec) {
    run.failure = "handshake failed";
    run.deadline.cancel();
    co_return;
  }
  run.ws.text(true);
  auto start = Clock::now();
  asio::co_spawn(run.ws.get_executor(), writer(run), asio::detached);
  co_await reader(run);
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.deadline.cancel();
  boost::system::error_code ignored;
  beast::get_lowest_layer(run.ws).close(ignored);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT COUNT WINDOW\n", argv[0]);
    return 2;
  }
  asio::io_context io(1);
  Run run(io);
  auto port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
  run.count = std::strtoull(argv[2], nullptr, 10);
  run.window = std::max<std::uint64_t>(1, std::strtoull(argv[3], nullptr, 10));
  double seconds = 0;
  run.deadline.expires_after(std::chrono::seconds(300));
  run.deadline.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    run.failure = "timed out";
    boost::system::error_code ignored;
    beast::get_lowest_layer(run.ws).close(ignored);
    run.wake.cancel();
  });
  asio::co_spawn(io, bench(run, port, seconds), asio::detached);
  io.run();
  if (run.failure) {
    std::fprintf(stderr, "bench_raw_client: %s after %llu replies\n", run.failure,
                 static_cast<unsigned long long>(run.received));
    return 1;
  }
  std::printf("{\"commands\":%llu,\"seconds\":%.6f}\n", static_cast<unsigned long long>(run.received), seconds);
  return 0;
}
