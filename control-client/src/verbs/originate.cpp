// originate: the request to its argument object, the command, and the
// lenient reading of its reply.

#include <tavrin_control_client/verbs/originate.hpp>

#include <array>
#include <utility>

#include <tavrin_control_client/verbs/verb.hpp>

#include "protocol/folded_name.hpp"
#include "protocol/result_fields.hpp"

namespace tavrin_control_client {
namespace {

// wire_name indexes this table by the Refresher value, so the order must match the enumerators.
constexpr std::array<std::string_view, 3> refresher_names{"uac", "uas", "b2bua"};

// Adds the key only when the optional holds text, so absent fields never appear as null.
void insert_opt_str(Value& args, const char* key, const std::optional<std::string>& text) {
  if (text) args[key] = *text;
}

// Behaves like the helper of the same name in dial.cpp; each sits in its own anonymous namespace,
// so the names do not clash.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// A timer with no fields set still gives an empty object, and originate sends it as {} because the
// timer itself is present.
Value session_timer_value(const SessionTimer& timer) {
  Value object = Value::object();
  if (timer.expires) object["expires"] = *timer.expires;
  if (timer.min_se) object["min_se"] = *timer.min_se;
  if (timer.refresher) object["refresher"] = wire_name(*timer.refresher);
  return object;
}

}  // namespace

std::string_view wire_name(Refresher refresher) { return refresher_names[static_cast<std::size_t>(refresher)]; }

std::optional<Refresher> refresher_from_text(std::string_view text) {
  return parse_folded<Refresher>(text, refresher_names);
}

// Anchored sends "media":true plus optional profile and ws_uri. Sdp sends "sdp". Any other plan is
// read as Body, whose body and content_type are always both sent.
void MediaPlan::insert_into(Value& args) const {
  if (const auto* anchored = std::get_if<Anchored>(&value)) {
    args["media"] = true;
    insert_opt_str(args, "profile", anchored->profile);
    insert_opt_str(args, "ws_uri", anchored->ws_uri);
  } else if (const auto* sdp = std::get_if<Sdp>(&value)) {
    args["sdp"] = sdp->sdp;
  } else {
    const auto& body = std::get<Body>(value);
    args["body"] = body.body;
    args["content_type"] = body.content_type;
  }
}

// Options are top-level keys of the originate arguments. vars use the same headers_to_value
// encoding as headers.
void OriginateOptions::insert_into(Value& args) const {
  insert_opt_str(args, "from", from);
  insert_opt_str(args, "from_display", from_display);
  insert_opt_str(args, "to_display", to_display);
  insert_opt_str(args, "next_hop", next_hop);
  insert_opt_str(args, "p_asserted_identity", p_asserted_identity);
  insert_opt_str(args, "on_lost", on_lost);
  if (privacy) args["privacy"] = wire_name(*privacy);
  if (timeout) args["timeout"] = *timeout;
  if (!headers.empty()) args["headers"] = headers_to_value(headers);
  if (!vars.empty()) args["vars"] = headers_to_value(vars);
  if (session_timer) args["session_timer"] = session_timer_value(*session_timer);
}

// Called only for AOR destinations, so strategy and total_timeout never go with a "to" URI.
void aor_options_args(std::optional<DialStrategy> strategy, std::optional<std::uint64_t> total_timeout, Value& args) {
  if (strategy) args["strategy"] = wire_name(*strategy);
  if (total_timeout) args["total_timeout"] = *total_timeout;
}

// channel is always set, and exactly one of "aor" or "to" follows the destination. The media plan,
// then the options, then the AOR extras are merged into the same object.
Value originate_args(const OriginateRequest& request) {
  Value args = Value::object();
  args["channel"] = request.channel;
  const auto* aor = std::get_if<OriginateDestination::Aor>(&request.destination.value);
  if (aor)
    args["aor"] = aor->aor;
  else
    args["to"] = std::get<OriginateDestination::To>(request.destination.value).uri;
  request.media.insert_into(args);
  request.options.insert_into(args);
  if (aor) aor_options_args(aor->strategy, aor->total_timeout, args);
  return args;
}

// Gives an empty list when the reply is not an object or has no "branches" array, instead of
// failing.
std::vector<DialBranchPayload> reply_branches(const Value& result) {
  if (!result.is_object()) return {};
  auto it = result.find("branches");
  if (it == result.end() || !it->is_array()) return {};
  return parse_branches(it->get_ref<const Value::array_t&>());
}

// The shape of the result follows the request's destination, not the reply. A To request gives
// To{channel, call_id, sip_call_id}, and any other gives the Aor fields with branches.
OriginateResult OriginateResult::from_result(const Value& result, const OriginateRequest& request) {
  // Only the channel falls back to the request; nothing else is filled in.
  std::string channel = json_str_field(result, "channel").value_or(request.channel);
  if (std::holds_alternative<OriginateDestination::To>(request.destination.value))
    return {To{std::move(channel), json_str_field(result, "call_id"), json_str_field(result, "sip_call_id")}};
  return {Aor{std::move(channel), json_str_field(result, "group_id"), json_str_field(result, "aor"),
              json_str_field(result, "strategy"), json_u64_field(result, "total_timeout"), reply_branches(result)}};
}

// Absent text becomes null. For the Aor form, "branches" is always an array, with null for any
// branch that cannot be written.
Value OriginateResult::to_value() const {
  Value out = Value::object();
  if (const auto* to = std::get_if<To>(&value)) {
    out["channel"] = to->channel;
    out["call_id"] = optional_text(to->call_id);
    out["sip_call_id"] = optional_text(to->sip_call_id);
    return out;
  }
  const auto& aor = std::get<Aor>(value);
  out["channel"] = aor.channel;
  out["group_id"] = optional_text(aor.group_id);
  out["aor"] = optional_text(aor.aor);
  out["strategy"] = optional_text(aor.strategy);
  out["total_timeout"] = aor.total_timeout ? Value(*aor.total_timeout) : Value(nullptr);
  Value branches = Value::array();
  for (const auto& branch : aor.branches) branches.push_back(branch.to_value().value_or(Value(nullptr)));
  out["branches"] = std::move(branches);
  return out;
}

// The low-level overload sends a null target, since originate starts a call instead of acting on
// an existing channel, and returns the raw reply.
boost::asio::awaitable<Result<Value>> send_originate(std::shared_ptr<Transport> transport, Value args) {
  co_return co_await transport->command(std::string("sip"), std::string(verb_as_str(Verb::originate)),
                                        Value(nullptr), std::move(args));
}

// The request is kept after building the arguments because from_result needs it for the channel
// fallback and the result shape.
boost::asio::awaitable<Result<OriginateResult>> send_originate(std::shared_ptr<Transport> transport,
                                                               OriginateRequest request) {
  auto result = co_await send_originate(std::move(transport), originate_args(request));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return OriginateResult::from_result(*result, request);
}

}  // namespace tavrin_control_client
