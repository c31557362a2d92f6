#pragma once
// stream_start and stream_stop: attach or detach a WebSocket audio stream,
// as a copy of the call's audio (tee) or as its far side (bridge).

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

enum class StreamMode : std::uint8_t { Tee, Bridge };
enum class StreamDirection : std::uint8_t { Both, Caller, Callee };
// Sent as the numbers 1 and 2.
enum class StreamChannels : std::uint8_t { Mono = 1, Stereo = 2 };

// "tee", "bridge"; "both", "caller", "callee".
std::string_view wire_name(StreamMode mode);
std::string_view wire_name(StreamDirection direction);

// The wire text after folding ASCII capitals, or none (the empty text, any
// other word, surrounding blanks).
std::optional<StreamMode> stream_mode_from_text(std::string_view text);
std::optional<StreamDirection> stream_direction_from_text(std::string_view text);

Value stream_start_args(std::string ws_uri, StreamMode mode, std::optional<StreamDirection> direction,
                        std::optional<StreamChannels> channels, std::optional<std::uint32_t> sample_rate,
                        std::optional<std::string> profile);
// {"mode": ...}, always.
Value stream_stop_args(StreamMode mode);

boost::asio::awaitable<Result<void>> stream_start(std::shared_ptr<CallHandle> handle, std::string ws_uri,
                                                  StreamMode mode, std::optional<StreamDirection> direction,
                                                  std::optional<StreamChannels> channels,
                                                  std::optional<std::uint32_t> sample_rate,
                                                  std::optional<std::string> profile);
boost::asio::awaitable<Result<void>> stream_stop(std::shared_ptr<CallHandle> handle, StreamMode mode);

}  // namespace tavrin_control_client
