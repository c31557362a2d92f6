// A fast reply server for the command-path benchmark (command_bench.py): one
// thread, plain WebSocket on 127.0.0.1, a free port printed as "port N" on
// stdout. Every command frame is answered at once with an ok reply for its id;
// "hello" gets a hello result, and "push_events" (args {"count": N}, target
// {"channel": C}) is answered and then followed by N event frames for C;
// with "start":true in its args a StasisStart for C (app "bench") comes
// before them, so that a client's router opens a call for C; with
// "every_us":U in its args the events come U microseconds apart.
// The upgrade echoes the subprotocol when the client asks for it.
//
// Usage: bench_reply_server [max_seconds]   (exits after max_seconds, default 900)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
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
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view subprotocol = "tavrin-control.v1";

// Where the value of `"key":` starts in a flat frame (npos when absent). Good
// enough for the frames the benchmark clients write: the first occurrence of
// the key is the one meant, and ids, verbs and channels hold no escapes.
std::size_t value_of(std::string_view frame, std::string_view key) {
  std::string quoted = "\"" + std::string(key) + "\"";
  for (auto at = frame.find(quoted); at != std::string_view::npos; at = frame.find(quoted, at + 1)) {
    auto p = frame.find_first_not_of(" \t\r\n", at + quoted.size());
    if (p == std::string_view::npos || frame[p] != ':') continue;
    p = frame.find_first_not_of(" \t\r\n", p + 1);
    if (p != std::string_view::npos) return p;
  }
  return std::string_view::npos;
}

// The text of a string value; empty when absent or not a string.
std::string_view string_field(std::string_view frame, std::string_view key) {
  auto from = value_of(frame, key);
  if (from == std::string_view::npos || frame[from] != '"') return {};
  auto to = frame.find('"', from + 1);
  return to == std::string_view::npos ? std::string_view{} : frame.substr(from + 1, to - from - 1);
}

std::uint64_t number_field(std::string_view frame, std::string_view key) {
  auto from = value_of(frame, key);
  if (from == std::string_view::npos) return 0;
  return std::strtoull(std::string(frame.substr(from, 24)).c_str(), nullptr, 10);
}

asio::awaitable<void> serve(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  http::request<http::string_body> upgrade;
  auto [rec, rn] = co_await http::async_read(socket, buffer, upgrade, use_tuple);
  if (rec || !websocket::is_upgrade(upgrade)) co_return;
  websocket::stream<tcp::socket> ws(std::move(socket));
  bool echo = upgrade[http::field::sec_websocket_protocol].find(subprotocol) != std::string_view::npos;
  ws.set_option(websocket::stream_base::decorator([echo](websocket::response_type& response) {
    if (echo) response.set(http::field::sec_websocket_protocol, subprotocol);
  }));
  auto [aec] = co_await ws.async_accept(upgrade, use_tuple);
  if (aec) co_return;
  ws.text(true);

  std::string reply;
  std::string event;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec) co_return;
    std::string_view frame(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::string_view id = string_field(frame, "id");
    std::string_view verb = string_field(frame, "verb");
    reply.assign(R"({"id":")").append(id).append(R"(","type":"reply","status":"ok","result":)");
    if (verb == "hello")
      reply.append(R"({"app":"bench","protocol":1,"subprotocol":"tavrin-control.v1"}})");
    else
      reply.append("null}");
    const bool push = verb == "push_events";
    std::uint64_t events = push ? number_field(frame, "count") : 0;
    const auto every = std::chrono::microseconds(push ? number_field(frame, "every_us") : 0);
    const bool start = push && frame.find(R"("start":true)") != std::string_view::npos;
    event.assign(R"({"type":"event","event":"ChannelDtmfReceived","channel":")")
        .append(string_field(frame, "channel"))
        .append(R"(","payload":{"digit":"5","duration_ms":100}})");
    auto [wec, wn] = co_await ws.async_write(asio::buffer(reply), use_tuple);
    if (wec) co_return;
    if (start) {
      std::string stasis_start(R"({"type":"event","event":"StasisStart","app":"bench","channel":")");
      stasis_start.append(string_field(frame, "channel")).append(R"(","payload":{}})");
      auto [sec, sn] = co_await ws.async_write(asio::buffer(stasis_start), use_tuple);
      if (sec) co_return;
    }
    asio::steady_timer pause(ws.get_executor());
    for (std::uint64_t i = 0; i < events; ++i) {
      if (every.count() > 0 && i > 0) {
        pause.expires_after(every);
        auto [tec] = co_await pause.async_wait(use_tuple);
        if (tec) co_return;
      }
      auto [eec, en] = co_await ws.async_write(asio::buffer(event), use_tuple);
      if (eec) co_return;
    }
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  long max_seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 900;
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  // Never outlive a driver that went away without stopping us.
  asio::steady_timer deadline(io, std::chrono::seconds(max_seconds));
  deadline.async_wait([&](boost::system::error_code) { io.stop(); });
  asio::co_spawn(io, accept_loop(acceptor), asio::detached);
  io.run();
  return 0;
}
