// bridge, unbridge and route, and their argument objects.

#include <tavrin_control_client/verbs/bridge_route.hpp>

#include <utility>

#include <tavrin_control_client/verbs/verb.hpp>

namespace tavrin_control_client {

std::string_view wire_name(OnPeerHangup on_peer_hangup) {
  switch (on_peer_hangup) {
    case OnPeerHangup::Hangup:
      return "hangup";
    case OnPeerHangup::Hold:
      return "hold";
  }
  // Reached only for a value outside the two named cases, which then goes out as "hangup".
  return "hangup";
}

Value RouteTarget::to_value() const {
  // A target with nothing set but its uri goes out as a bare string. Setting any one of next_hop,
  // headers, timeout or reroute_after_progress switches the whole target to an object that also
  // carries "uri".
  if (!next_hop && headers.empty() && !timeout && !reroute_after_progress) return Value(uri);
  Value object = Value::object();
  object["uri"] = uri;
  if (next_hop) object["next_hop"] = *next_hop;
  if (!headers.empty()) object["headers"] = headers_to_value(headers);
  if (timeout) object["timeout"] = *timeout;
  // false is the server's default and is never sent.
  if (reroute_after_progress) object["reroute_after_progress"] = true;
  return object;
}

// "with" is always present; "on_peer_hangup" appears only when given, and then in its wire name.
Value bridge_args(std::string with_channel, std::optional<OnPeerHangup> on_peer_hangup) {
  Value args = Value::object();
  args["with"] = std::move(with_channel);
  if (on_peer_hangup) args["on_peer_hangup"] = wire_name(*on_peer_hangup);
  return args;
}

// With no reason the arguments are an empty object, not a null value.
Value unbridge_args(std::optional<std::string> reason) {
  Value args = Value::object();
  if (reason) args["reason"] = std::move(*reason);
  return args;
}

Value route_args(const std::vector<RouteTarget>& targets, std::optional<std::string> strategy,
                 const HeaderList& headers) {
  Value list = Value::array();
  // Targets keep their order, and each one picks its string or object form on its own, so a single
  // list may mix both.
  for (const auto& target : targets) list.push_back(target.to_value());
  Value args = Value::object();
  // An empty list is sent as []; the server refuses it.
  args["targets"] = std::move(list);
  if (strategy) args["strategy"] = std::move(*strategy);
  // Route-wide headers are sent only when there are any, apart from any headers set on individual
  // targets.
  if (!headers.empty()) args["headers"] = headers_to_value(headers);
  return args;
}

boost::asio::awaitable<Result<Value>> bridge(std::shared_ptr<CallHandle> handle, std::string with_channel,
                                             std::optional<OnPeerHangup> on_peer_hangup) {
  co_return co_await CallHandle::send_verb(std::move(handle), Verb::bridge,
                                           bridge_args(std::move(with_channel), on_peer_hangup));
}

boost::asio::awaitable<Result<Value>> unbridge(std::shared_ptr<CallHandle> handle, std::optional<std::string> reason) {
  co_return co_await CallHandle::send_verb(std::move(handle), Verb::unbridge, unbridge_args(std::move(reason)));
}

boost::asio::awaitable<Result<Value>> route(std::shared_ptr<CallHandle> handle, std::vector<RouteTarget> targets,
                                            std::optional<std::string> strategy, HeaderList headers) {
  // The arguments are built before the handle is moved into send_verb. Targets and headers are
  // only read here, by reference.
  auto args = route_args(targets, std::move(strategy), headers);
  co_return co_await CallHandle::send_verb(std::move(handle), Verb::route, std::move(args));
}

}  // namespace tavrin_control_client
