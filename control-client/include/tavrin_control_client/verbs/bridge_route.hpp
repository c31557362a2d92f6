#pragma once
// bridge, unbridge and route: each yields the reply's result as it came.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <tavrin_control_client/call_handle.hpp>
#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/json.hpp>
#include <tavrin_control_client/verbs/header_list.hpp>

namespace tavrin_control_client {

// What happens to the surviving leg of a bridge when its partner hangs up.
enum class OnPeerHangup : std::uint8_t { Hangup, Hold };

// "hangup", "hold".
std::string_view wire_name(OnPeerHangup on_peer_hangup);

// One carrier of a route, tried in list order.
struct RouteTarget {
  std::string uri;
  std::optional<std::string> next_hop = {};
  HeaderList headers = {};
  std::optional<std::uint32_t> timeout = {};
  bool reroute_after_progress = false;

  // The bare URI text when nothing but the uri is set, else an object.
  Value to_value() const;
};

Value bridge_args(std::string with_channel, std::optional<OnPeerHangup> on_peer_hangup);
Value unbridge_args(std::optional<std::string> reason);
Value route_args(const std::vector<RouteTarget>& targets, std::optional<std::string> strategy,
                 const HeaderList& headers);

boost::asio::awaitable<Result<Value>> bridge(std::shared_ptr<CallHandle> handle, std::string with_channel,
                                             std::optional<OnPeerHangup> on_peer_hangup);
boost::asio::awaitable<Result<Value>> unbridge(std::shared_ptr<CallHandle> handle, std::optional<std::string> reason);
boost::asio::awaitable<Result<Value>> route(std::shared_ptr<CallHandle> handle, std::vector<RouteTarget> targets,
                                            std::optional<std::string> strategy, HeaderList headers);

}  // namespace tavrin_control_client
