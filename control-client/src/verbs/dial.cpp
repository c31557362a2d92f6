// dial: targets and options to the argument object, and the lenient reading
// of its reply.

#include <tavrin_control_client/verbs/dial.hpp>

#include <array>
#include <utility>

#include <tavrin_control_client/verbs/verb.hpp>

#include "protocol/folded_name.hpp"
#include "protocol/result_fields.hpp"

namespace tavrin_control_client {
namespace {

// wire_name indexes this table by the enum's integer value, so the entries must stay in the same
// order as the DialStrategy enumerators.
constexpr std::array<std::string_view, 2> strategy_names{"parallel", "sequential"};

// The Enabled alternative becomes a JSON boolean. Any other alternative is read as Tone and
// becomes its tone string.
Value ringback_value(const Ringback& ringback) {
  if (const auto* enabled = std::get_if<Ringback::Enabled>(&ringback.value)) return Value(enabled->on);
  return Value(std::get<Ringback::Tone>(ringback.value).tone);
}

// An absent value becomes JSON null rather than a missing key, so dial_reply_to_value always emits
// the key.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// Numeric twin of optional_text, for the numeric optional fields of the reply, such as targets or
// timeout.
template <class N>
Value optional_number(const std::optional<N>& n) {
  return n ? Value(*n) : Value(nullptr);
}

}  // namespace

// The enum's value is cast and used straight as an index into strategy_names.
std::string_view wire_name(DialStrategy strategy) { return strategy_names[static_cast<std::size_t>(strategy)]; }

// Looks the text up in the same table that wire_name uses, so the two directions stay in step.
std::optional<DialStrategy> dial_strategy_from_text(std::string_view text) {
  return parse_folded<DialStrategy>(text, strategy_names);
}

// A URI target with no other field set is sent as a bare string. Any extra field, or an AOR
// address, switches to the object form. For example, Uri{"sip:a@b"} alone gives "sip:a@b", and
// adding to gives {"uri":"sip:a@b","to":...}.
Value DialTarget::to_value() const {
  const auto* uri = std::get_if<Uri>(&address);
  if (uri && !uri->next_hop && !to && headers.empty() && !from && !from_display && !p_asserted_identity && !privacy)
    return Value(uri->uri);
  Value object = Value::object();
  if (uri) {
    object["uri"] = uri->uri;
    if (uri->next_hop) object["next_hop"] = *uri->next_hop;
  } else {
    // Any address that is not a Uri is read as Aor.
    object["aor"] = std::get<Aor>(address).aor;
  }
  if (to) object["to"] = *to;
  if (!headers.empty()) object["headers"] = headers_to_value(headers);
  if (from) object["from"] = *from;
  if (from_display) object["from_display"] = *from_display;
  if (p_asserted_identity) object["p_asserted_identity"] = *p_asserted_identity;
  if (privacy) object["privacy"] = wire_name(*privacy);
  return object;
}

// Options are written as top-level keys of the dial arguments, beside "targets". Only fields that
// are set are written.
void DialOptions::insert_into(Value& args) const {
  if (strategy) args["strategy"] = wire_name(*strategy);
  if (timeout) args["timeout"] = *timeout;
  if (!headers.empty()) args["headers"] = headers_to_value(headers);
  if (profile) args["profile"] = *profile;
  if (from) args["from"] = *from;
  if (from_display) args["from_display"] = *from_display;
  if (p_asserted_identity) args["p_asserted_identity"] = *p_asserted_identity;
  if (privacy) args["privacy"] = wire_name(*privacy);
  // "ringback" is sent only in bridge mode and only when the bridge carries one. Any other
  // OnAnswer alternative is sent as "connect" with no ringback.
  if (on_answer) {
    if (const auto* bridge = std::get_if<OnAnswer::Bridge>(&on_answer->value)) {
      args["on_answer"] = "bridge";
      if (bridge->ringback) args["ringback"] = ringback_value(*bridge->ringback);
    } else {
      args["on_answer"] = "connect";
    }
  }
}

// Items that fail to deserialize are dropped without an error, so the result can be shorter than
// the input. An empty span gives an empty vector.
std::vector<DialBranchPayload> parse_branches(std::span<const Value> items) {
  std::vector<DialBranchPayload> branches;
  for (const auto& item : items)
    if (auto branch = DialBranchPayload::deserialize(item)) branches.push_back(std::move(*branch));
  return branches;
}

// Each field is read on its own, and a missing or wrongly typed field stays empty instead of
// failing the whole reply. channel falls back to the caller's channel id.
DialReply DialReply::from_result(const Value& result, std::string_view fallback_channel) {
  DialReply reply;
  reply.channel = json_str_field(result, "channel").value_or(std::string(fallback_channel));
  reply.targets = json_u64_field(result, "targets");
  reply.strategy = json_str_field(result, "strategy");
  reply.timeout = json_u32_field(result, "timeout");
  reply.on_answer = json_str_field(result, "on_answer");
  reply.group_id = json_str_field(result, "group_id");
  reply.total_timeout = json_u32_field(result, "total_timeout");
  // The object check guards the find calls below. ringback accepts a string as a tone or a boolean
  // as on/off and ignores any other type. branches is read only when it is an array.
  if (result.is_object()) {
    if (auto it = result.find("ringback"); it != result.end()) {
      if (it->is_string()) reply.ringback = Ringback::tone(it->get<std::string>());
      else if (it->is_boolean()) reply.ringback = Ringback::enabled(it->get<bool>());
    }
    if (auto it = result.find("branches"); it != result.end() && it->is_array())
      reply.branches = parse_branches(it->get_ref<const Value::array_t&>());
  }
  return reply;
}

// channel, targets, strategy and timeout always appear, as null when missing. The bridge-group
// fields after on_answer are emitted only when on_answer is set, so a reply without it gives
// exactly four keys.
Value dial_reply_to_value(const DialReply& reply) {
  Value out = Value::object();
  out["channel"] = reply.channel;
  out["targets"] = optional_number(reply.targets);
  out["strategy"] = optional_text(reply.strategy);
  out["timeout"] = optional_number(reply.timeout);
  if (!reply.on_answer) return out;
  out["on_answer"] = *reply.on_answer;
  out["group_id"] = optional_text(reply.group_id);
  out["total_timeout"] = optional_number(reply.total_timeout);
  out["ringback"] = reply.ringback ? ringback_value(*reply.ringback) : Value(nullptr);
  Value branches = Value::array();
  // A branch whose to_value yields nothing becomes null, so the array keeps one entry per branch
  // in order.
  for (const auto& branch : reply.branches) branches.push_back(branch.to_value().value_or(Value(nullptr)));
  out["branches"] = std::move(branches);
  return out;
}

// Targets keep their order in the "targets" array, then the options are merged into the same
// object.
Value dial_args(const std::vector<DialTarget>& targets, const DialOptions& options) {
  Value list = Value::array();
  for (const auto& target : targets) list.push_back(target.to_value());
  Value args = Value::object();
  args["targets"] = std::move(list);
  options.insert_into(args);
  return args;
}

// channel_id is copied before the handle is moved into send_verb, because the handle cannot be
// read after the move. The copy is the fallback channel for DialReply.
boost::asio::awaitable<Result<DialReply>> dial(std::shared_ptr<CallHandle> handle, std::vector<DialTarget> targets,
                                               DialOptions options) {
  std::string channel = handle->channel_id;
  auto result = co_await CallHandle::send_verb(std::move(handle), Verb::dial, dial_args(targets, options));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return DialReply::from_result(*result, channel);
}

}  // namespace tavrin_control_client
