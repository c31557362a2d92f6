/*
 * A test-side client for per-call control connections. Each dialled peer owns an io_context run on
 * its own thread. The handshake coroutine connects, adds the caller's headers to the upgrade
 * request and, on success, starts a read loop that pushes each frame into a mutex-guarded inbox,
 * which next and silent_for wait on. Sends and closes are posted onto the io thread and drained by
 * one write loop at a time. raw_exchange instead writes bytes straight onto a TCP socket and
 * collects whatever comes back until the peer closes or the time limit passes.
 */
#include "percall_dialer.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace tavrin_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WebSocket = websocket::stream<beast::tcp_stream>;

namespace {
// as_tuple makes each awaited operation hand back its error code instead of throwing, so the loops
// can turn failures into recorded results.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

struct PerCallPeer::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  // Keeps io.run() from returning while nothing is pending, such as before the handshake is
  // spawned or after the read loop ends; the destructor resets it so the thread can finish.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::optional<WebSocket> ws;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<PeerMessage> inbox;
  // outbox and writing are touched only on the io thread, through post, so they need no mutex.
  std::deque<std::optional<std::string>> outbox;  // nullopt: close
  bool writing = false;

  void record(PeerMessage m) {
    {
      std::lock_guard lock(mutex);
      inbox.push_back(std::move(m));
    }
    arrived.notify_all();
  }

  // Holding self keeps Impl alive while the coroutine runs. A close from the server is recorded as
  // a close message and any other error as an error message; either one ends the loop, so nothing
  // is recorded after it.
  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
      if (ec == websocket::error::closed) {
        record({PeerMessage::Kind::close, {}, {}});
        co_return;
      }
      if (ec) {
        record({PeerMessage::Kind::error, ec.message(), {}});
        co_return;
      }
      record({ws->got_text() ? PeerMessage::Kind::text : PeerMessage::Kind::binary,
              beast::buffers_to_string(buffer.cdata()),
              {}});
    }
  }

  // A failed write drops everything still queued. A nullopt entry sends a normal close frame and
  // ignores its outcome. Clearing writing at the end lets the next post spawn a fresh loop.
  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    while (!outbox.empty()) {
      auto out = std::move(outbox.front());
      outbox.pop_front();
      if (out) {
        auto [ec, n] = co_await ws->async_write(asio::buffer(*out), use_tuple);
        if (ec) outbox.clear();
      } else {
        auto [ec] = co_await ws->async_close(websocket::close_code::normal, use_tuple);
        (void)ec;
      }
    }
    writing = false;
  }

  // Because the flag is set on the io thread, only one write_loop runs at a time, so writes never
  // overlap on the stream.
  void post(std::optional<std::string> out) {
    asio::post(io, [self = shared_from_this(), out = std::move(out)]() mutable {
      self->outbox.push_back(std::move(out));
      if (!self->writing) {
        self->writing = true;
        asio::co_spawn(self->io, self->write_loop(), asio::detached);
      }
    });
  }
};

PerCallPeer::PerCallPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing the socket on the io thread fails any pending read or write, so both loops end; dropping
// the work guard then lets run() return, and join blocks until it has.
PerCallPeer::~PerCallPeer() {
  asio::post(impl_->io, [impl = impl_] {
    boost::system::error_code ignored;
    if (impl->ws) beast::get_lowest_layer(*impl->ws).socket().close(ignored);
    impl->work.reset();
  });
  impl_->thread.join();
}

void PerCallPeer::send_text(std::string text) { impl_->post(std::move(text)); }
void PerCallPeer::close() { impl_->post(std::nullopt); }

PeerMessage PerCallPeer::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  // Gives a default-constructed PeerMessage if nothing arrives within limit.
  if (!impl_->arrived.wait_for(lock, limit, [&] { return !impl_->inbox.empty(); })) return {};
  PeerMessage m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

// Leaves the inbox untouched; returns false at once if a message is already waiting.
bool PerCallPeer::silent_for(std::chrono::milliseconds quiet) {
  std::unique_lock lock(impl_->mutex);
  return !impl_->arrived.wait_for(lock, quiet, [&] { return !impl_->inbox.empty(); });
}

namespace {

// Sets the promise exactly once on every path. status is filled only when a response was actually
// parsed.
asio::awaitable<void> handshake(std::shared_ptr<PerCallPeer::Impl> impl, std::uint16_t port, Headers headers,
                                std::shared_ptr<std::promise<DialOutcome>> done) {
  DialOutcome outcome;
  impl->ws.emplace(impl->io);
  auto [cec] = co_await beast::get_lowest_layer(*impl->ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
  if (cec) {
    outcome.error = cec.message();
    done->set_value(std::move(outcome));
    co_return;
  }
  // insert adds a field rather than replacing one, so repeated names go out as repeated headers.
  impl->ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.insert(name, value);
  }));
  websocket::response_type res;
  auto [hec] = co_await impl->ws->async_handshake(res, "127.0.0.1:" + std::to_string(port), "/", use_tuple);
  if (hec) {
    outcome.error = hec.message();
    if (res.result_int() != 0) outcome.status = res.result_int();
    outcome.body = res.body();
  } else {
    outcome.subprotocol = std::string(res[http::field::sec_websocket_protocol]);
    asio::co_spawn(impl->io, impl->read_loop(), asio::detached);
  }
  done->set_value(std::move(outcome));
}

}  // namespace

DialOutcome dial_per_call(std::uint16_t port, const Headers& headers, std::chrono::milliseconds limit) {
  auto impl = std::make_shared<PerCallPeer::Impl>();
  // The raw pointer is sufficient because the peer holds impl and joins this thread in its
  // destructor.
  impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });
  // Made before waiting, so on a timeout or an error its destructor closes the socket and joins
  // the thread when it goes out of scope.
  auto peer = std::make_unique<PerCallPeer>(impl);
  auto done = std::make_shared<std::promise<DialOutcome>>();
  auto future = done->get_future();
  asio::co_spawn(impl->io, handshake(impl, port, headers, done), asio::detached);
  if (future.wait_for(limit) != std::future_status::ready) {
    DialOutcome timed_out;
    timed_out.error = "dial timed out";
    return timed_out;  // the peer's destructor closes the socket
  }
  DialOutcome outcome = future.get();
  if (outcome.error.empty()) outcome.peer = std::move(peer);
  return outcome;
}

// connected stays false if the connect fails. closed and elapsed are set only when a read fails,
// for example when the server closes; if limit runs out first, closed stays false and bytes holds
// what had arrived.
RawAnswer raw_exchange(std::uint16_t port, std::string request, std::chrono::milliseconds limit) {
  asio::io_context io;
  RawAnswer answer;
  tcp::socket socket(io);
  const auto start = std::chrono::steady_clock::now();
  // Named, so that the captures outlive the coroutine's run.
  auto body = [&]() -> asio::awaitable<void> {
        auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                   use_tuple);
        if (cec) co_return;
        answer.connected = true;
        if (!request.empty()) {
          auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
          (void)wn;
          if (wec) co_return;
        }
        char buf[4096];
        for (;;) {
          auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
          // Appended before ec is checked, so bytes that come with the final read are kept.
          answer.bytes.append(buf, n);
          if (ec) {
            answer.closed = true;
            answer.elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            co_return;
          }
        }
      };
  asio::co_spawn(io, body(), asio::detached);
  // Stops after limit even if the coroutine is still reading.
  io.run_for(limit);
  return answer;
}

// extra must be whole header lines, each ending in CRLF; the last CRLF ends the header block. An
// empty extra gives a request with no Authorization header.
std::string upgrade_request(std::uint16_t port, const std::string& extra) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         extra + "\r\n";
}

}  // namespace tavrin_test
