#pragma once
// The error of every native control operation.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin_control_client {

// Why the server refused a command (wire names in frames.hpp).
enum class ControlErrorCode {
  Unauthorized,
  Forbidden,
  NotFound,
  BadRequest,
  Conflict,
  InvalidState,
  RateLimited,
  OriginateDenied,
  UnsupportedVerb,
  UnsupportedVersion,
  ProtocolError,
  Unavailable,
};

// "not_found", ...
std::string as_wire_name(ControlErrorCode code);
// `NotFound`, ... without any padding.
std::string_view display_name(ControlErrorCode code);

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1'000'000'000

  static Duration from_millis(std::uint64_t ms);
  // For timers: clamps at nanoseconds::max() instead of overflowing.
  std::chrono::nanoseconds to_nanoseconds_saturated() const;
  friend bool operator==(const Duration&, const Duration&) = default;
};

// 10s, 1.5s, 250ms, 1.5µs, 0ns: the largest unit with a non-zero whole part,
// the remainder as a fraction without trailing zeros, never rounded.
std::string display_duration(Duration d);

class ClientError {
 public:
  struct Rejected {
    ControlErrorCode code;
    std::string message;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  // The upgrade was answered with an HTTP response of this status instead
  // of switching protocols. 401 and 403 refuse the token; any other status
  // (a proxy's 502 or 503 while the call server restarts, say) is a failed
  // attempt like a refused connection.
  struct Unauthorized {
    std::uint16_t status;
    friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
  };
  struct Handshake {
    std::string text;
    friend bool operator==(const Handshake&, const Handshake&) = default;
  };
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  struct Timeout {
    Duration after;
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct WebSocket {
    std::string text;
    friend bool operator==(const WebSocket&, const WebSocket&) = default;
  };
  struct Serialization {
    std::string text;
    friend bool operator==(const Serialization&, const Serialization&) = default;
  };
  struct Config {
    std::string text;
    friend bool operator==(const Config&, const Config&) = default;
  };
  using Variant =
      std::variant<Rejected, Unauthorized, Handshake, Closed, Timeout, WebSocket, Serialization, Config>;

  Variant value;

  static ClientError rejected(ControlErrorCode code, std::string message);
  static ClientError unauthorized(std::uint16_t status);
  static ClientError handshake(std::string text);
  static ClientError closed();
  static ClientError timeout(Duration after);
  static ClientError websocket(std::string text);
  static ClientError serialization(std::string text);
  static ClientError config(std::string text);
  // A JSON writer error: Serialization carrying the writer's text.
  static ClientError from_json_error(std::string text);

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }

  // Unauthorized with 401 or 403: the server refused the token.
  bool refuses_token() const noexcept {
    const auto* refused = get_if<Unauthorized>();
    return refused != nullptr && (refused->status == 401 || refused->status == 403);
  }

  // The user-facing text, e.g. "control connection is closed".
  std::string message() const;

  friend bool operator==(const ClientError&, const ClientError&) = default;
};

template <class T>
using Result = std::expected<T, ClientError>;

}  // namespace tavrin_control_client
