// The recording verbs, their argument objects and the record_start result.

#include <tavrin_control_client/verbs/recording.hpp>

#include <array>
#include <utility>

#include <tavrin_control_client/verbs/verb.hpp>

#include "protocol/folded_name.hpp"
#include "protocol/result_fields.hpp"

namespace tavrin_control_client {
namespace {

// Both tables are indexed by their enum's integer value in wire_name, so each order must match its
// enumerators.
constexpr std::array<std::string_view, 3> direction_names{"ingress", "egress", "both"};
constexpr std::array<std::string_view, 2> channels_names{"mono", "stereo"};

}  // namespace

// Each overload casts its enum to an index into the matching name table.
std::string_view wire_name(RecordDirection direction) { return direction_names[static_cast<std::size_t>(direction)]; }
std::string_view wire_name(RecordChannels channels) { return channels_names[static_cast<std::size_t>(channels)]; }

// Uses the same table as wire_name, so parsing and writing stay in step.
std::optional<RecordDirection> record_direction_from_text(std::string_view text) {
  return parse_folded<RecordDirection>(text, direction_names);
}

// Looks up channels_names, the table that wire_name(RecordChannels) writes from.
std::optional<RecordChannels> record_channels_from_text(std::string_view text) {
  return parse_folded<RecordChannels>(text, channels_names);
}

// channel falls back to the call's own channel id when the reply lacks it. recording_id stays
// empty when missing or not text.
RecordingStarted RecordingStarted::from_result(const Value& result, std::string_view fallback_channel) {
  RecordingStarted started;
  started.channel = json_str_field(result, "channel").value_or(std::string(fallback_channel));
  started.recording_id = json_str_field(result, "recording_id");
  return started;
}

// recording_id is written as null when absent, so the key is always present.
Value RecordingStarted::to_value() const {
  Value out = Value::object();
  out["channel"] = channel;
  out["recording_id"] = recording_id ? Value(*recording_id) : Value(nullptr);
  return out;
}

// Only the options that are set become keys, so default options send an empty object.
Value record_start_args(const RecordOptions& options) {
  Value args = Value::object();
  if (options.direction) args["direction"] = wire_name(*options.direction);
  if (options.channels) args["channels"] = wire_name(*options.channels);
  if (options.max_duration_ms) args["max_duration_ms"] = *options.max_duration_ms;
  if (options.silence_ms) args["silence_ms"] = *options.silence_ms;
  if (options.path) args["path"] = *options.path;
  return args;
}

// With no recording_id the object is empty; the recording_id key is never sent as null.
Value record_stop_args(std::optional<std::string> recording_id) {
  Value args = Value::object();
  if (recording_id) args["recording_id"] = std::move(*recording_id);
  return args;
}

// channel_id is copied before the handle is moved, so it can serve as the fallback channel for
// RecordingStarted.
boost::asio::awaitable<Result<RecordingStarted>> record_start(std::shared_ptr<CallHandle> handle,
                                                              RecordOptions options) {
  std::string channel = handle->channel_id;
  auto result = co_await CallHandle::send_verb(std::move(handle), Verb::record_start, record_start_args(options));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return RecordingStarted::from_result(*result, channel);
}

// The reply is discarded; only an error is passed back.
boost::asio::awaitable<Result<void>> record_stop(std::shared_ptr<CallHandle> handle,
                                                 std::optional<std::string> recording_id) {
  co_return co_await CallHandle::send_verb_discard(std::move(handle), Verb::record_stop,
                                                   record_stop_args(std::move(recording_id)));
}

}  // namespace tavrin_control_client
