#pragma once
// record_start and record_stop: record the call's audio to a file on the
// server. record_start yields the channel and the new recording's id.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/call_handle.hpp>
#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/json.hpp>

namespace tavrin_control_client {

enum class RecordDirection : std::uint8_t { Ingress, Egress, Both };
// Sent as the texts "mono" and "stereo" (stream channels go as numbers).
enum class RecordChannels : std::uint8_t { Mono, Stereo };

// "ingress", "egress", "both"; "mono", "stereo".
std::string_view wire_name(RecordDirection direction);
std::string_view wire_name(RecordChannels channels);

// The wire text after folding ASCII capitals, or none.
std::optional<RecordDirection> record_direction_from_text(std::string_view text);
std::optional<RecordChannels> record_channels_from_text(std::string_view text);

struct RecordOptions {
  std::optional<RecordDirection> direction = {};
  std::optional<RecordChannels> channels = {};
  std::optional<std::uint64_t> max_duration_ms = {};
  std::optional<std::uint64_t> silence_ms = {};
  std::optional<std::string> path = {};
};

struct RecordingStarted {
  std::string channel;
  std::optional<std::string> recording_id = {};

  // Never fails: "channel" when it is a text, else `fallback_channel`;
  // "recording_id" when it is a text, else absent.
  static RecordingStarted from_result(const Value& result, std::string_view fallback_channel);
  // {"channel": text, "recording_id": text or null}, both keys always.
  Value to_value() const;
  friend bool operator==(const RecordingStarted&, const RecordingStarted&) = default;
};

Value record_start_args(const RecordOptions& options);
Value record_stop_args(std::optional<std::string> recording_id);

boost::asio::awaitable<Result<RecordingStarted>> record_start(std::shared_ptr<CallHandle> handle,
                                                              RecordOptions options);
// Without an id the server stops every recording of the call.
boost::asio::awaitable<Result<void>> record_stop(std::shared_ptr<CallHandle> handle,
                                                 std::optional<std::string> recording_id);

}  // namespace tavrin_control_client
