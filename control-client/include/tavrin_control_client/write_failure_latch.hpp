#pragma once
// The layer right beneath a control WebSocket, which keeps a failed write
// from ending the reading.
//
// Beast gives a WebSocket stream up on the first error of any of its
// operations: once a write has failed, every read aborts, and whatever the
// peer had sent before the link went down, still held by the kernel or
// already in Beast's buffer, is never read. Once armed (after the upgrade),
// this layer takes the first write failure for itself: it tells the layer
// above that the bytes went out, drops every later write, and calls its
// listener, so that the connection stops writing while its reader takes
// what has arrived, up to the end of the stream or a read error. Before it
// is armed, during the upgrade, it passes everything through unchanged.
//
// Only for translation units that already drive Beast streams.

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace tavrin_control_client {

template <class Next>
class WriteFailureLatch;

namespace write_latch_detail {

// The completion of a latched write: the caller's handler, given success
// in place of a failure.
template <class Latch, class Handler>
struct Completion {
  Latch* latch;
  std::size_t size;
  Handler handler;

  void operator()(boost::system::error_code ec, std::size_t written) {
    if (ec) {
      latch->latch_failure();
      ec = {};
      written = size;
    }
    std::move(handler)(ec, written);
  }

  // Beast marks the writes that continue one of its operations; the mark
  // stays with the caller's handler.
  friend bool asio_handler_is_continuation(Completion* self) {
    return BOOST_ASIO_VERSIONED_NAME(handler_cont_helpers)::is_continuation(self->handler);
  }
};

}  // namespace write_latch_detail

template <class Next>
class WriteFailureLatch {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
    requires std::is_constructible_v<Next, Args...>
  explicit WriteFailureLatch(Args&&... args) : next_(std::forward<Args>(args)...) {}

  WriteFailureLatch(const WriteFailureLatch&) = delete;
  WriteFailureLatch& operator=(const WriteFailureLatch&) = delete;
  WriteFailureLatch(WriteFailureLatch&&) = default;
  WriteFailureLatch& operator=(WriteFailureLatch&&) = default;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // From now on a write failure is latched; `on_failure` runs once, with the
  // first, on the executor of the write that failed.
  void arm(std::function<void()> on_failure) {
    armed_ = true;
    on_failure_ = std::move(on_failure);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bytes) { start_write(std::move(handler), bytes); }, token,
        buffers);
  }

 private:
  template <class, class>
  friend struct write_latch_detail::Completion;

  template <class Handler, class ConstBuffers>
  void start_write(Handler handler, const ConstBuffers& buffers) {
    if (!armed_) {
      next_.async_write_some(buffers, std::move(handler));
      return;
    }
    const std::size_t size = boost::asio::buffer_size(buffers);
    if (failed_) {
      // Nothing more goes out once a write has failed: a frame may have
      // been cut short on the wire.
      boost::asio::post(next_.get_executor(),
                        boost::asio::append(std::move(handler), boost::system::error_code{}, size));
      return;
    }
    next_.async_write_some(buffers,
                           write_latch_detail::Completion<WriteFailureLatch, Handler>{this, size, std::move(handler)});
  }

  void latch_failure() {
    if (failed_) return;
    failed_ = true;
    if (on_failure_) on_failure_();
  }

  Next next_;
  std::function<void()> on_failure_;
  bool armed_ = false;
  bool failed_ = false;
};

// The WebSocket layer ends a connection through teardown functions found by
// argument-dependent lookup: these hand it to the stream beneath the latch.
template <class Next>
void teardown(boost::beast::role_type role, WriteFailureLatch<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, WriteFailureLatch<Next>& stream, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace tavrin_control_client

// The completion of a latched write is its caller's handler in every respect
// but the error: its executor, allocator and cancellation slot.
template <template <class, class> class Associator, class Latch, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, tavrin_control_client::write_latch_detail::Completion<Latch, Handler>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
  using Completion = tavrin_control_client::write_latch_detail::Completion<Latch, Handler>;

  static typename Associator<Handler, DefaultCandidate>::type get(const Completion& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const Completion& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
