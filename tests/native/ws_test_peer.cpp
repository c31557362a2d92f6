/*
 * A WebSocket test peer: a server on a loopback port that runs its own io_context thread, accepts
 * one client per connect(), and records what it receives in a mutex-guarded inbox that test
 * threads read with next() and silent_for(). Frames the test sends are posted to the peer thread,
 * where a single write loop writes them one at a time. In raw framing the peer still does its
 * handshake through Beast, then parses and writes frames by hand on the bare socket. connect()
 * also dials from the library's runtime executor and returns the client's WebSocketConnection once
 * both sides have finished their handshakes. An optional responder answers text messages instead
 * of recording them.
 */
#include "ws_test_peer.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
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
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <tavrin_control_client/runtime.hpp>
#include <tavrin_control_client/write_failure_latch.hpp>

namespace tavrin_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WebSocket = websocket::stream<beast::tcp_stream>;
// The side under test, as the library's own connections are built.
using ClientWebSocket = websocket::stream<tavrin_control_client::WriteFailureLatch<beast::tcp_stream>>;

namespace {
// With this token, operations return their error code in a tuple instead of throwing, so each loop
// checks failures itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// drop closes the TCP socket without sending a Close frame.
struct Outgoing {
  enum class Kind { text, binary, close, drop };
  Kind kind;
  std::string data;
};

// One frame as the peer writes it in raw framing: final, unmasked.
std::string raw_frame(unsigned opcode, std::string_view payload) {
  std::string frame;
  // 0x80 sets the final-frame bit. The mask bit in the next byte is never set, as server frames go
  // unmasked.
  frame.push_back(static_cast<char>(0x80 | opcode));
  const std::uint64_t size = payload.size();
  // Lengths under 126 fit in the second byte. Up to 65535 they follow a 126 marker as two
  // big-endian bytes: a 300-byte payload gives 0x7e 0x01 0x2c. Anything larger follows a 127
  // marker as eight bytes.
  if (size < 126) {
    frame.push_back(static_cast<char>(size));
  } else if (size <= 0xffff) {
    frame.push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(size >> shift));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(size >> shift));
  }
  frame.append(payload);
  return frame;
}

struct RawFrame {
  unsigned opcode;
  std::string payload;
};

// Takes the first complete frame off `bytes`, unmasking its payload.
std::optional<RawFrame> take_raw_frame(std::string& bytes) {
  // Bytes are read as unsigned so that values of 0x80 and above do not sign-extend.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // nullopt means more bytes are needed, and it leaves `bytes` untouched so parsing can resume
  // after the next read.
  if (bytes.size() < 2) return std::nullopt;
  std::size_t pos = 2;
  std::uint64_t size = byte(1) & 0x7f;
  if (size >= 126) {
    const std::size_t width = size == 126 ? 2 : 8;
    if (bytes.size() < pos + width) return std::nullopt;
    size = 0;
    // The extended length is big-endian: bytes 0x01 0x2c give 300.
    for (std::size_t i = 0; i < width; ++i) size = (size << 8) | byte(pos + i);
    pos += width;
  }
  // Frames from a client carry the mask bit and a four-byte key after the length.
  const bool masked = (byte(1) & 0x80) != 0;
  unsigned char key[4] = {};
  if (masked) {
    if (bytes.size() < pos + 4) return std::nullopt;
    for (int i = 0; i < 4; ++i) key[i] = byte(pos + i);
    pos += 4;
  }
  if (bytes.size() < pos + size) return std::nullopt;
  // Only the low four bits, the opcode, are kept from the first byte; the final-frame bit is not
  // examined.
  RawFrame frame{byte(0) & 0x0fu, bytes.substr(pos, size)};
  if (masked) {
    // Each payload byte is XORed with key byte i % 4.
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
  }
  // The parsed frame is removed so the next call starts at the following frame.
  bytes.erase(0, pos + size);
  return frame;
}
}  // namespace

// Coroutines hold the Impl through shared_from_this, so it lives as long as any of them runs.
// Fields marked peer thread only are touched only from io's thread.
struct WsTestPeer::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  // The work guard keeps io.run() from returning while nothing is pending. The destructor resets
  // it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::optional<WebSocket> ws;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<PeerMessage> inbox;
  std::function<std::optional<std::string>(const std::string&)> responder;  // peer thread only

  std::deque<Outgoing> outbox;  // peer thread only
  // True while a write_loop is running. It is set and cleared only on the peer thread.
  bool writing = false;
  // Set by the constructor before the io thread starts, so later reads need no lock.
  bool raw = false;
  bool close_recorded = false;  // peer thread only

  void record(PeerMessage m) {
    {
      std::lock_guard lock(mutex);
      inbox.push_back(std::move(m));
    }
    // The notify comes after the lock is released, so a woken reader does not block on the mutex.
    arrived.notify_all();
  }

  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
      // closed means the closing handshake has finished. record_close ignores a repeat if the
      // control callback already recorded the Close.
      if (ec == websocket::error::closed) {
        record_close();
        co_return;
      }
      if (ec) {
        record({PeerMessage::Kind::error, ec.message(), {}});
        co_return;
      }
      std::string data = beast::buffers_to_string(buffer.cdata());
      // When a responder is set, text messages go to it instead of the inbox, and its answer, if
      // any, is queued as a reply.
      if (ws->got_text() && responder) {
        if (auto answer = responder(data)) queue({Outgoing::Kind::text, std::move(*answer)});
        continue;
      }
      record({ws->got_text() ? PeerMessage::Kind::text : PeerMessage::Kind::binary, std::move(data), {}});
    }
  }

  // Recorded once, as soon as the client's Close arrives: the teardown that
  // follows may take a while.
  void record_close() {
    if (close_recorded) return;
    close_recorded = true;
    PeerMessage m{PeerMessage::Kind::close, {}, {}};
    // A close code is kept only when the client's Close carried one.
    if (ws->reason().code != websocket::close_code::none) m.close_code = ws->reason().code;
    record(std::move(m));
  }

  asio::awaitable<void> raw_read_loop() {
    auto self = shared_from_this();
    auto& socket = beast::get_lowest_layer(*ws).socket();
    std::string bytes;
    char chunk[4096];
    for (;;) {
      // Bytes accumulate in `bytes` across reads, and every complete frame is taken off after each
      // read.
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
      if (ec) {
        // End of stream is recorded as the plain string "eof" so tests can match it.
        record({PeerMessage::Kind::error, ec == asio::error::eof ? std::string("eof") : ec.message(), {}});
        co_return;
      }
      bytes.append(chunk, n);
      while (auto frame = take_raw_frame(bytes)) {
        switch (frame->opcode) {
          case 0x1:
            if (responder) {
              if (auto answer = responder(frame->payload)) queue({Outgoing::Kind::text, std::move(*answer)});
            } else {
              record({PeerMessage::Kind::text, std::move(frame->payload), {}});
            }
            break;
          case 0x2:
            record({PeerMessage::Kind::binary, std::move(frame->payload), {}});
            break;
          case 0x8: {
            PeerMessage m{PeerMessage::Kind::close, {}, {}};
            if (frame->payload.size() >= 2) {
              // The close code is the first two payload bytes, big-endian. Raw mode records the
              // Close but sends no reply.
              m.close_code = static_cast<std::uint16_t>((static_cast<unsigned char>(frame->payload[0]) << 8) |
                                                        static_cast<unsigned char>(frame->payload[1]));
            }
            record(std::move(m));
            break;
          }
          default:
            break;  // pings and pongs
        }
      }
    }
  }

  asio::awaitable<void> raw_write(std::string frame) {
    auto [ec, n] = co_await asio::async_write(beast::get_lowest_layer(*ws).socket(), asio::buffer(frame), use_tuple);
    // After a failed write, everything still waiting to go out is discarded.
    if (ec) outbox.clear();
  }

  // A new write loop starts only if none is running, so writes on the stream never overlap.
  void queue(Outgoing out) {
    outbox.push_back(std::move(out));
    if (!writing) {
      writing = true;
      asio::co_spawn(io, write_loop(), asio::detached);
    }
  }

  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    // If no client is connected yet, the loop ends at once and the item stays in the outbox until
    // a later queue() starts another loop.
    while (!outbox.empty() && ws) {
      Outgoing out = std::move(outbox.front());
      outbox.pop_front();
      if (raw && out.kind != Outgoing::Kind::drop) {
        const unsigned opcode = out.kind == Outgoing::Kind::text ? 0x1 : out.kind == Outgoing::Kind::binary ? 0x2 : 0x8;
        // In raw mode a close is sent as one frame with a fixed two-byte status payload, with no
        // closing handshake.
        co_await raw_write(raw_frame(opcode, out.kind == Outgoing::Kind::close ? std::string_view("\x03\xe8", 2)
                                                                               : std::string_view(out.data)));
        continue;
      }
      switch (out.kind) {
        case Outgoing::Kind::text:
        case Outgoing::Kind::binary: {
          // text() sets the message type used by the next write.
          ws->text(out.kind == Outgoing::Kind::text);
          auto [ec, n] = co_await ws->async_write(asio::buffer(out.data), use_tuple);
          if (ec) outbox.clear();
          break;
        }
        case Outgoing::Kind::close: {
          // The close error is ignored. The read loop sees the end of the closing handshake as
          // `closed`.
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
    // Cleared last, so the next queue() starts a fresh loop.
    writing = false;
  }

  void post(Outgoing out) {
    // Posting hands the item to the peer thread, which keeps outbox and writing confined to it.
    asio::post(io, [self = shared_from_this(), out = std::move(out)]() mutable { self->queue(std::move(out)); });
  }
};

namespace {

asio::awaitable<void> accept_one(std::shared_ptr<WsTestPeer::Impl> impl, std::shared_ptr<std::promise<bool>> accepted) {
  // Accepts a single connection; the promise reports whether the WebSocket handshake succeeded.
  auto [ec, socket] = co_await impl->acceptor.async_accept(use_tuple);
  if (ec) {
    accepted->set_value(false);
    co_return;
  }
  // The peer answers at once; it does not hold small writes back.
  socket.set_option(tcp::no_delay(true), ec);
  impl->ws.emplace(std::move(socket));
  auto [hec] = co_await impl->ws->async_accept(use_tuple);
  if (!hec && impl->raw) {
    asio::co_spawn(impl->io, impl->raw_read_loop(), asio::detached);
  } else if (!hec) {
    // The callback records the Close as soon as the frame arrives, before async_read finishes the
    // closing handshake. The raw pointer stays valid because read_loop holds a shared reference.
    impl->ws->control_callback([impl = impl.get()](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) impl->record_close();
    });
    asio::co_spawn(impl->io, impl->read_loop(), asio::detached);
  }
  // Set only after the read loop is spawned, so nothing the client sends is missed once connect()
  // returns.
  accepted->set_value(!hec);
}

asio::awaitable<std::shared_ptr<tavrin_control_client::WebSocketConnection>> dial(
    std::uint16_t port, std::function<void(int)> before_handover) {
  // The client is built like the library's own connections and runs on the runtime executor, not
  // on the peer's thread.
  ClientWebSocket ws(tavrin_control_client::runtime::executor());
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
  if (cec) co_return nullptr;
  auto [hec] = co_await ws.async_handshake("127.0.0.1", "/", use_tuple);
  if (hec) co_return nullptr;
  // The hook gets the native socket handle before ownership of the stream passes to the
  // connection.
  if (before_handover) before_handover(beast::get_lowest_layer(ws).socket().native_handle());
  co_return tavrin_control_client::WebSocketConnection::make(std::move(ws));
}

}  // namespace

WsTestPeer::WsTestPeer(Framing framing) : impl_(std::make_shared<Impl>()) {
  impl_->raw = framing == Framing::raw;
  // Port 0 lets the OS choose a free port; port() reads it back from the acceptor.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // The thread captures a raw pointer, which stays valid because the destructor joins the thread
  // before impl_ can go away.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

WsTestPeer::~WsTestPeer() {
  // The acceptor and socket are closed on the peer thread, the only thread that touches them.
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

// The accept and the dial run at the same time on different executors. Either failing, or not
// finishing within 5s, yields nullptr.
std::shared_ptr<tavrin_control_client::WebSocketConnection> WsTestPeer::connect(
    std::function<void(int)> before_handover) {
  auto impl = impl_;
  auto accepted = std::make_shared<std::promise<bool>>();
  auto accepted_future = accepted->get_future();
  asio::co_spawn(impl->io, accept_one(impl, accepted), asio::detached);
  auto client = asio::co_spawn(tavrin_control_client::runtime::executor(), dial(port(), std::move(before_handover)),
                               asio::use_future);
  if (client.wait_for(5s) != std::future_status::ready) return nullptr;
  if (accepted_future.wait_for(5s) != std::future_status::ready || !accepted_future.get()) return nullptr;
  return client.get();
}

PeerMessage WsTestPeer::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  // Returns a default PeerMessage if nothing arrives within `limit`. Otherwise it takes the oldest
  // recorded message.
  if (!impl_->arrived.wait_for(lock, limit, [&] { return !impl_->inbox.empty(); })) return {};
  PeerMessage m = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return m;
}

bool WsTestPeer::silent_for(std::chrono::milliseconds quiet) {
  std::unique_lock lock(impl_->mutex);
  // True only if the inbox stays empty for the whole span; a message is observed but not taken. If
  // something is already waiting, this returns false at once.
  return !impl_->arrived.wait_for(lock, quiet, [&] { return !impl_->inbox.empty(); });
}

void WsTestPeer::send_text(std::string text) { impl_->post({Outgoing::Kind::text, std::move(text)}); }
void WsTestPeer::send_binary(std::string data) { impl_->post({Outgoing::Kind::binary, std::move(data)}); }
void WsTestPeer::close() { impl_->post({Outgoing::Kind::close, {}}); }
void WsTestPeer::drop() { impl_->post({Outgoing::Kind::drop, {}}); }

void WsTestPeer::set_responder(std::function<std::optional<std::string>(const std::string&)> responder) {
  // The responder is installed on the peer thread, and the caller waits up to 5s for that, so
  // messages arriving after the call should see it.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::post(impl_->io, [impl = impl_, done, r = std::move(responder)]() mutable {
    impl->responder = std::move(r);
    done->set_value();
  });
  future.wait_for(5s);
}

}  // namespace tavrin_test
