// The stream verbs and their argument objects.

#include <tavrin_control_client/verbs/stream.hpp>

#include <array>
#include <utility>

#include <tavrin_control_client/verbs/verb.hpp>

#include "protocol/folded_name.hpp"

namespace tavrin_control_client {
namespace {

// wire_name indexes each table by its enum's integer value, so the orders must match StreamMode
// and StreamDirection.
constexpr std::array<std::string_view, 2> mode_names{"tee", "bridge"};
constexpr std::array<std::string_view, 3> direction_names{"both", "caller", "callee"};

}  // namespace

// Each overload casts its enum straight to an index into its table.
std::string_view wire_name(StreamMode mode) { return mode_names[static_cast<std::size_t>(mode)]; }
std::string_view wire_name(StreamDirection direction) { return direction_names[static_cast<std::size_t>(direction)]; }

// Uses the same mode_names table that wire_name writes from.
std::optional<StreamMode> stream_mode_from_text(std::string_view text) {
  return parse_folded<StreamMode>(text, mode_names);
}

// Looks up direction_names, the same table that wire_name(StreamDirection) uses.
std::optional<StreamDirection> stream_direction_from_text(std::string_view text) {
  return parse_folded<StreamDirection>(text, direction_names);
}

// ws_uri and mode are always sent. channels is sent as the enum's own numeric value, not as a
// name, so the enumerator values are what goes on the wire.
Value stream_start_args(std::string ws_uri, StreamMode mode, std::optional<StreamDirection> direction,
                        std::optional<StreamChannels> channels, std::optional<std::uint32_t> sample_rate,
                        std::optional<std::string> profile) {
  Value args = Value::object();
  args["ws_uri"] = std::move(ws_uri);
  args["mode"] = wire_name(mode);
  if (direction) args["direction"] = wire_name(*direction);
  if (channels) args["channels"] = static_cast<unsigned>(*channels);
  if (sample_rate) args["sample_rate"] = *sample_rate;
  if (profile) args["profile"] = std::move(*profile);
  return args;
}

// Stopping names only the mode, so the server is told which kind of stream to end.
Value stream_stop_args(StreamMode mode) {
  Value args = Value::object();
  args["mode"] = wire_name(mode);
  return args;
}

// The arguments are built first, then sent; only an error comes back, and any reply body is
// dropped.
boost::asio::awaitable<Result<void>> stream_start(std::shared_ptr<CallHandle> handle, std::string ws_uri,
                                                  StreamMode mode, std::optional<StreamDirection> direction,
                                                  std::optional<StreamChannels> channels,
                                                  std::optional<std::uint32_t> sample_rate,
                                                  std::optional<std::string> profile) {
  auto args = stream_start_args(std::move(ws_uri), mode, direction, channels, sample_rate, std::move(profile));
  co_return co_await CallHandle::send_verb_discard(std::move(handle), Verb::stream_start, std::move(args));
}

// Only the mode is sent; the reply is discarded.
boost::asio::awaitable<Result<void>> stream_stop(std::shared_ptr<CallHandle> handle, StreamMode mode) {
  co_return co_await CallHandle::send_verb_discard(std::move(handle), Verb::stream_stop, stream_stop_args(mode));
}

}  // namespace tavrin_control_client
