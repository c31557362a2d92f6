/*
 * Checks the client's error type from the outside: the text each ClientError variant renders, how
 * Duration values print and convert to std::chrono nanoseconds without overflow, and how
 * from_websocket_error sorts Boost.Beast, Asio, TLS and URL error codes into ClientError variants.
 * Each test walks a table of cases and compares the full result, so the exact wording, including
 * empty details, is part of what is checked.
 */
#include <chrono>
#include <limits>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>

#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/websocket_error.hpp>

namespace tavrin_control_client {
namespace {

// Each variant renders a fixed prefix followed by its detail. unauthorized renders as a token
// refusal only for 401 and 403, and as a declined-upgrade websocket message for any other status.
// Timeouts print through the same formatting as display_duration, so 10000 ms reads as 10s while
// 999 ms stays 999ms.
TEST(ClientError, MessagesOfEveryVariant) {
  struct Case {
    ClientError error;
    std::string_view message;
  };
  const Case cases[] = {
      {ClientError::rejected(ControlErrorCode::InvalidState, "call is not answered"),
       "control command rejected (InvalidState): call is not answered"},
      {ClientError::rejected(ControlErrorCode::NotFound, ""), "control command rejected (NotFound): "},
      {ClientError::rejected(ControlErrorCode::ProtocolError, "error reply without an error body"),
       "control command rejected (ProtocolError): error reply without an error body"},
      {ClientError::unauthorized(401), "unauthorized: the control token was rejected (HTTP 401)"},
      {ClientError::unauthorized(403), "unauthorized: the control token was rejected (HTTP 403)"},
      // Any other status is no refusal of the token.
      {ClientError::unauthorized(500), "websocket error: the upgrade was answered with HTTP 500"},
      {ClientError::unauthorized(503), "websocket error: the upgrade was answered with HTTP 503"},
      {ClientError::unauthorized(404), "websocket error: the upgrade was answered with HTTP 404"},
      {ClientError::handshake("bad hello reply: missing field `subprotocol`"),
       "handshake failed: bad hello reply: missing field `subprotocol`"},
      {ClientError::closed(), "control connection is closed"},
      {ClientError::timeout(Duration::from_millis(10000)), "timed out awaiting a reply after 10s"},
      {ClientError::timeout(Duration::from_millis(2500)), "timed out awaiting a reply after 2.5s"},
      {ClientError::timeout(Duration::from_millis(999)), "timed out awaiting a reply after 999ms"},
      {ClientError::websocket("IO error: Connection refused"), "websocket error: IO error: Connection refused"},
      {ClientError::websocket(""), "websocket error: "},
      {ClientError::serialization("x"), "serialization error: x"},
      {ClientError::from_json_error("cannot write a non-finite number"),
       "serialization error: cannot write a non-finite number"},
      {ClientError::config("invalid control url x: y"), "configuration error: invalid control url x: y"},
      {ClientError::config(""), "configuration error: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
  // from_json_error yields the same Serialization variant that serialization() does, not a
  // separate kind.
  EXPECT_TRUE(ClientError::from_json_error("t").is<ClientError::Serialization>());
}

// The unit is the largest of s, ms, µs or ns in which the value is at least one, and trailing
// fractional zeros are dropped. So 1'500 ns prints as 1.5µs, 999 ns stays in ns, and zero falls
// through to 0ns. Seconds are never promoted to minutes, so 60000 ms prints as 60s, and the whole
// uint64 range of seconds prints without overflow.
TEST(Duration, Display) {
  struct Case {
    Duration d;
    std::string_view text;
  };
  const Case cases[] = {
      {Duration::from_millis(10000), "10s"},
      {Duration::from_millis(1500), "1.5s"},
      {Duration::from_millis(1250), "1.25s"},
      {Duration::from_millis(1001), "1.001s"},
      {Duration::from_millis(60000), "60s"},
      {Duration::from_millis(250), "250ms"},
      {Duration::from_millis(1), "1ms"},
      {Duration::from_millis(0), "0ns"},
      {Duration{1, 1}, "1.000000001s"},
      {Duration{0, 999'999'999}, "999.999999ms"},
      {Duration{0, 1'500'000}, "1.5ms"},
      {Duration{0, 1'500}, "1.5\u00B5s"},
      {Duration{0, 1'000}, "1\u00B5s"},
      {Duration{0, 999}, "999ns"},
      {Duration{std::numeric_limits<std::uint64_t>::max(), 0}, "18446744073709551615s"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_duration(c.d), c.text);
}

TEST(Duration, ConvertsForTimersWithoutOverflow) {
  // from_millis splits its input into whole seconds and nanoseconds: 1250 ms becomes 1 s plus
  // 250'000'000 ns.
  EXPECT_EQ(Duration::from_millis(1250), (Duration{1, 250'000'000}));
  EXPECT_EQ(Duration::from_millis(1250).to_nanoseconds_saturated(), std::chrono::milliseconds(1250));
  // A value beyond the int64 nanosecond range clamps to nanoseconds::max() rather than wrapping.
  EXPECT_EQ(Duration::from_millis(std::numeric_limits<std::uint64_t>::max()).to_nanoseconds_saturated(),
            std::chrono::nanoseconds::max());
  // 9'223'372'036 s plus 854'775'807 ns is exactly 9'223'372'036'854'775'807 ns, the int64
  // maximum. These three cases probe the clamp at the boundary, one above it and one below it.
  EXPECT_EQ((Duration{9'223'372'036, 854'775'807}).to_nanoseconds_saturated(), std::chrono::nanoseconds::max());
  EXPECT_EQ((Duration{9'223'372'036, 854'775'808}).to_nanoseconds_saturated(), std::chrono::nanoseconds::max());
  EXPECT_EQ((Duration{9'223'372'036, 854'775'806}).to_nanoseconds_saturated(),
            std::chrono::nanoseconds::max() - std::chrono::nanoseconds(1));
}

// Stands in for a Boost.URL category, which is recognised by its name.
class UrlLikeCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "boost.url.grammar"; }
  // A fixed message keeps the expected text predictable, since the test appends ec.message() to
  // each prefix.
  std::string message(int) const override { return "mismatch"; }
};

// Only the prefix after "websocket error: " depends on the code's kind; the code's own message is
// appended unchanged. Every code in this table must stay a WebSocket variant, including a declined
// upgrade that carries no status.
TEST(FromWebSocketError, ClassifiesByKind) {
  namespace ws = boost::beast::websocket;
  namespace http = boost::beast::http;
  namespace asio = boost::asio;
  using boost::system::error_code;
  // Static so that the category object outlives every error_code that refers to it.
  static const UrlLikeCategory url_category;

  struct Case {
    error_code ec;
    std::optional<std::uint16_t> status;
    std::string_view prefix;  // of the message after "websocket error: "
  };
  // Size limits from both the websocket and http layers share one prefix, and so do Beast's
  // timeout and the stream-end errors from http and Asio.
  const Case cases[] = {
      {ws::error::upgrade_declined, std::nullopt, "WebSocket protocol error: "},
      {ws::error::buffer_overflow, std::nullopt, "Space limit exceeded: "},
      {ws::error::message_too_big, std::nullopt, "Space limit exceeded: "},
      {ws::error::bad_frame_payload, std::nullopt, "UTF-8 encoding error: "},
      {ws::error::bad_close_payload, std::nullopt, "UTF-8 encoding error: "},
      {ws::error::bad_opcode, std::nullopt, "WebSocket protocol error: "},
      {ws::error::bad_unmasked_frame, std::nullopt, "WebSocket protocol error: "},
      {ws::error::no_sec_accept, std::nullopt, "WebSocket protocol error: "},
      {ws::error::bad_http_version, std::nullopt, "WebSocket protocol error: "},
      {ws::error::partial_deflate_block, std::nullopt, "WebSocket protocol error: "},
      {http::error::bad_version, std::nullopt, "HTTP format error: "},
      {http::error::bad_field, std::nullopt, "HTTP format error: "},
      {http::error::header_limit, std::nullopt, "Space limit exceeded: "},
      {http::error::body_limit, std::nullopt, "Space limit exceeded: "},
      {http::error::end_of_stream, std::nullopt, "IO error: "},
      {http::error::partial_message, std::nullopt, "IO error: "},
      {asio::error::connection_refused, std::nullopt, "IO error: "},
      {asio::error::connection_reset, std::nullopt, "IO error: "},
      {asio::error::eof, std::nullopt, "IO error: "},
      {asio::error::host_not_found, std::nullopt, "IO error: "},
      {boost::beast::error::timeout, std::nullopt, "IO error: "},
      {asio::ssl::error::stream_truncated, std::nullopt, "TLS error: "},
      {error_code(1, asio::error::get_ssl_category()), std::nullopt, "TLS error: "},
      {error_code(3, url_category), std::nullopt, "URL error: "},
      // A status only matters for a declined upgrade.
      {ws::error::bad_opcode, 401, "WebSocket protocol error: "},
  };
  for (const auto& c : cases) {
    ClientError e = from_websocket_error(c.ec, c.status);
    // ASSERT ends the test at the first misclassified code, and the streamed text names that code.
    ASSERT_TRUE(e.is<ClientError::WebSocket>()) << c.ec.message();
    EXPECT_EQ(e.message(), "websocket error: " + std::string(c.prefix) + c.ec.message());
  }
}

// Two codes map to Closed instead of WebSocket whatever status accompanies them. A declined
// upgrade with any status, even 200, becomes unauthorized(status); how that status renders is
// covered by the message table above.
TEST(FromWebSocketError, ClosedAndDeclinedUpgrade) {
  namespace ws = boost::beast::websocket;
  ClientError closed = from_websocket_error(ws::error::closed);
  EXPECT_EQ(closed, ClientError::closed());
  EXPECT_EQ(closed.message(), "control connection is closed");
  EXPECT_EQ(from_websocket_error(ws::error::closed, 401), ClientError::closed());
  // Beast's answer to an operation on a stream that has closed or failed.
  EXPECT_EQ(from_websocket_error(boost::asio::error::operation_aborted), ClientError::closed());
  for (std::uint16_t status : {401, 403, 404, 500, 200}) {
    ClientError e = from_websocket_error(ws::error::upgrade_declined, status);
    EXPECT_EQ(e, ClientError::unauthorized(status));
  }
}

}  // namespace
}  // namespace tavrin_control_client
