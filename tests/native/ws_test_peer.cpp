#include "ws_test_peer.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <tavrin_control_client/runtime.hpp>

namespace tavrin_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WebSocket = websocket::stream<beast::tcp_stream>;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Outgoing {
  enum class Kind { text, binary, close, drop };
  Kind kind;
  std::string data;
};
}  // namespace

struct WsTestPeer::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::optional<WebSocket> ws;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<PeerMessage> inbox;
  std::function<std::optional<std::string>(const std::string&)> responder;  // peer thread only

  std::deque<Outgoing> outbox;  // peer thread only
  bool writing = false;

  void record(PeerMessage m) {
    {
      std::lock_guard lock(mutex);
      inbox.push_back(std::move(m));
    }
    arrived.notify_all();
  }

  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
      if (ec == websocket::error::closed) {
        PeerMessage m{PeerMessage::Kind::close, {}, {}};
        if (ws->reason().code != websocket::close_code::none) m.close_code = ws->reason().code;
        record(std::move(m));
        co_return;
      }
      if (ec) {
        record({PeerMessage::Kind::error, ec.message(), {}});
        co_return;
      }
      std::string data = beast::buffers_to_string(buffer.cdata());
      if (ws->got_text() && responder) {
        if (auto answer = responder(data)) queue({Outgoing::Kind::text, std::move(*answer)});
        continue;
      }
      record({ws->got_text() ? PeerMessage::Kind::text : PeerMessage::Kind::binary, std::move(data), {}});
    }
  }

  void queue(Outgoing out) {
    outbox.push_back(std::move(out));
    if (!writing) {
      writing = true;
      asio::co_spawn(io, write_loop(), asio::detached);
    }
  }

  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    while (!outbox.empty() && ws) {
      Outgoing out = std::move(outbox.front());
      outbox.pop_front();
      switch (out.kind) {
        case Outgoing::Kind::text:
        case Outgoing::Kind::binary: {
          ws->text(out.kind == Outgoing::Kind::text);
          auto [ec, n] = co_await ws->async_write(asio::buffer(out.data), use_tuple);
          if (ec) outbox.clear();
          break;
        }
        case Outgoing::Kind::close: {
          auto [ec] = co_await ws->async_close(websocket::close_code::normal, use_tuple);
          (void)ec;
          break;
        }
        case Outgoing::Kind::drop: {
          boost::system::error_code ignored;
          beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
          beast::get_lowest_layer(*ws).socket().close(ignored);
          outbox.clear();
          break;
        }
      }
    }
    writing = false;
  }

  void post(Outgoing out) {
    asio::post(io, [self = shared_from_this(), out = std::move(out)]() mutable { self->queue(std::move(out)); });
  }
};

namespace {

asio::awaitable<void> accept_one(std::shared_ptr<WsTestPeer::Impl> impl, std::shared_ptr<std::promise<bool>> accepted) {
  auto [ec, socket] = co_await impl->acceptor.async_accept(use_tuple);
  if (ec) {
    accepted->set_value(false);
    co_return;
  }
  // The peer answers at once; it does not hold small writes back.
  socket.set_option(tcp::no_delay(true), ec);
  impl->ws.emplace(std::move(socket));
  auto [hec] = co_await impl->ws->async_accept(use_tuple);
  accepted->set_value(!hec);
  if (!hec) asio::co_spawn(impl->io, impl->read_loop(), asio::detached);
}

asio::awaitable<std::shared_ptr<tavrin_control_client::WebSocketConnection>> dial(std::uint16_t port) {
  WebSocket ws(tavrin_control_client::runtime::executor());
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
  if (cec) co_return nullptr;
  auto [hec] = co_await ws.async_handshake("127.0.0.1", "/", use_tuple);
  if (hec) co_return nullptr;
  co_return tavrin_control_client::WebSocketConnection::make(std::move(ws));
}

}  // namespace

WsTestPeer::WsTestPeer() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

WsTestPeer::~WsTestPeer() {
  asio::post(impl_->io, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    if (impl->ws) beast::get_lowest_layer(*impl->ws).socket().close(ignored);
    // Every operation now ends with an error and run() returns.
    impl->work.reset();
  });
  impl_->thread.join();
}

std::uint16_t WsTestPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::shared_ptr<tavrin_control_client::WebSocketConnection> WsTestPeer::connect() {
  auto impl = impl_;
  auto accepted = std::make_shared<std::promise<bool>>();
  auto accepted_future = accepted->get_future();
  asio::co_spawn(impl->io, accept_one(impl, accepted), asio::detached);
  auto client = asio::co_spawn(tavrin_control_client::runtime::executor(), dial(port()), asio::use_future);
  if (client.wait_for(5s) != std::future_status::ready) return nullptr;
  if (accepted_future.wait_for(5s) != std::future_status::ready || !accepted_future.get()) return nullptr;
  return client.get();
}

PeerMessage WsTestPeer::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->arrived.wait_for(lock, limit, [&] { return !impl_->inbox.empty(); })) return {};
  PeerMessage m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

bool WsTestPeer::silent_for(std::chrono::milliseconds quiet) {
  std::unique_lock lock(impl_->mutex);
  return !impl_->arrived.wait_for(lock, quiet, [&] { return !impl_->inbox.empty(); });
}

void WsTestPeer::send_text(std::string text) { impl_->post({Outgoing::Kind::text, std::move(text)}); }
void WsTestPeer::send_binary(std::string data) { impl_->post({Outgoing::Kind::binary, std::move(data)}); }
void WsTestPeer::close() { impl_->post({Outgoing::Kind::close, {}}); }
void WsTestPeer::drop() { impl_->post({Outgoing::Kind::drop, {}}); }

void WsTestPeer::set_responder(std::function<std::optional<std::string>(const std::string&)> responder) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::post(impl_->io, [impl = impl_, done, r = std::move(responder)]() mutable {
    impl->responder = std::move(r);
    done->set_value();
  });
  future.wait_for(5s);
}

}  // namespace tavrin_test
