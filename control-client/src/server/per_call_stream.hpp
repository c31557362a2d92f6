#pragma once
// The stream beneath an accepted per-call WebSocket: Beast's TCP stream
// behind a read buffer. The upgrade request is read and parsed before the
// WebSocket layer takes over, and whatever the peer sent right behind it
// (its first frame, typically) has been read with it; that rest goes into
// the buffer, so the WebSocket's first reads are served from there. Above
// the buffer, the latch keeps a failed write from ending the reading.

#include <utility>

#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <tavrin_control_client/write_failure_latch.hpp>

namespace boost::beast {

// The WebSocket layer closes a connection through teardown functions found
// by argument-dependent lookup; the buffered stream has none of its own, so
// these hand the teardown to the stream beneath the buffer.
template <class Stream, class DynamicBuffer>
void teardown(role_type role, buffered_read_stream<Stream, DynamicBuffer>& stream, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Stream, class DynamicBuffer, class TeardownHandler>
void async_teardown(role_type role, buffered_read_stream<Stream, DynamicBuffer>& stream, TeardownHandler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace boost::beast

namespace tavrin_control_client {

using PerCallStream = boost::beast::buffered_read_stream<boost::beast::tcp_stream, boost::beast::flat_buffer>;
using PerCallWebSocket = boost::beast::websocket::stream<WriteFailureLatch<PerCallStream>>;

}  // namespace tavrin_control_client
