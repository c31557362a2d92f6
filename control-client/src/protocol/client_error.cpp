/*
 * Turns durations and client failures into text. Duration converts from milliseconds and to
 * saturated nanoseconds. display_duration picks the largest unit the value reaches and drops
 * trailing fractional zeros. ClientError's factories wrap each failure kind as one alternative of
 * its variant, which message() visits to build one line, using display_duration for timeouts and
 * display_name for rejection codes.
 */
#include <tavrin_control_client/client_error.hpp>

#include <format>
#include <limits>

#include <tavrin_control_client/frames.hpp>

namespace tavrin_control_client {
namespace {

constexpr std::uint64_t nanos_per_sec = 1'000'000'000;

// Merges the lambdas given to it into one visitor with a call operator per alternative, for
// std::visit.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

// `digits` digits of `remainder`, trailing zeros dropped; nothing when zero.
void append_fraction(std::string& out, std::uint64_t remainder, int digits) {
  if (remainder == 0) return;
  // Zero-pads to the unit's width first, so 5000 ns of a second with 9 digits is "000005000",
  // trimmed to "000005", and 1 s 5000 ns shows as "1.000005s".
  std::string frac = std::format("{:0{}}", remainder, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out.push_back('.');
  out += frac;
}

}  // namespace

Duration Duration::from_millis(std::uint64_t ms) {
  // Splits milliseconds into whole seconds and the rest in nanoseconds: 1500 ms gives 1 s and
  // 500000000 ns.
  return Duration{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
}

std::chrono::nanoseconds Duration::to_nanoseconds_saturated() const {
  using rep = std::chrono::nanoseconds::rep;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<rep>::max());
  std::uint64_t n = nanos;
  // Tests secs * 1e9 + nanos against the nanoseconds maximum by division, so the multiplication
  // itself cannot overflow; a duration too large for that becomes nanoseconds::max().
  if (secs > (max - n) / nanos_per_sec) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<rep>(secs * nanos_per_sec + n));
}

std::string display_duration(Duration d) {
  std::string out;
  if (d.secs != 0) {
    out = std::to_string(d.secs);
    append_fraction(out, d.nanos, 9);
    out += "s";
  } else if (d.nanos >= 1'000'000) {
    out = std::to_string(d.nanos / 1'000'000);
    append_fraction(out, d.nanos % 1'000'000, 6);
    out += "ms";
  } else if (d.nanos >= 1'000) {
    out = std::to_string(d.nanos / 1'000);
    append_fraction(out, d.nanos % 1'000, 3);
    out += "\u00B5s";
  } else {
    out = std::to_string(d.nanos) + "ns";
  }
  return out;
}

ClientError ClientError::rejected(ControlErrorCode code, std::string message) {
  return {Rejected{code, std::move(message)}};
}
ClientError ClientError::unauthorized(std::uint16_t status) { return {Unauthorized{status}}; }
ClientError ClientError::handshake(std::string text) { return {Handshake{std::move(text)}}; }
ClientError ClientError::closed() { return {Closed{}}; }
ClientError ClientError::timeout(Duration after) { return {Timeout{after}}; }
ClientError ClientError::websocket(std::string text) { return {WebSocket{std::move(text)}}; }
ClientError ClientError::serialization(std::string text) { return {Serialization{std::move(text)}}; }
ClientError ClientError::config(std::string text) { return {Config{std::move(text)}}; }
// JSON errors are reported as serialization errors, with the text unchanged.
ClientError ClientError::from_json_error(std::string text) { return serialization(std::move(text)); }

std::string ClientError::message() const {
  return std::visit(
      overloaded{
          [](const Rejected& e) {
            return std::format("control command rejected ({}): {}", display_name(e.code), e.message);
          },
          [](const Unauthorized& e) {
            // Only 401 and 403 read as a rejected token; any other status keeps the Unauthorized
            // kind but reads as a WebSocket error.
            if (e.status == 401 || e.status == 403) {
              return std::format("unauthorized: the control token was rejected (HTTP {})", e.status);
            }
            return std::format("websocket error: the upgrade was answered with HTTP {}", e.status);
          },
          [](const Handshake& e) { return "handshake failed: " + e.text; },
          [](const Closed&) { return std::string("control connection is closed"); },
          [](const Timeout& e) { return "timed out awaiting a reply after " + display_duration(e.after); },
          [](const WebSocket& e) { return "websocket error: " + e.text; },
          [](const Serialization& e) { return "serialization error: " + e.text; },
          [](const Config& e) { return "configuration error: " + e.text; },
      },
      value);
}

}  // namespace tavrin_control_client
