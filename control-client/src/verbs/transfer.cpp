// The transfer verbs and their argument objects.

#include <tavrin_control_client/verbs/transfer.hpp>

#include <utility>

#include <tavrin_control_client/verbs/verb.hpp>

namespace tavrin_control_client {

// The final return covers values outside the two enumerators, which are sent as "allowed".
std::string_view wire_name(Privacy privacy) {
  switch (privacy) {
    case Privacy::Allowed:
      return "allowed";
    case Privacy::Restricted:
      return "restricted";
  }
  return "allowed";
}

// A Uri target becomes a bare string and an Aor becomes {"aor":...}. Unlike DialTarget, no other
// fields are carried.
Value TargetSpec::to_value() const {
  if (const auto* uri = std::get_if<Uri>(&value)) return Value(uri->uri);
  Value object = Value::object();
  object["aor"] = std::get<Aor>(value).aor;
  return object;
}

// The table pairs each wire key with a pointer to a member of this object, and each text that is
// set becomes a top-level key. privacy and headers are added after the loop.
void LegIdentity::write_into(Value& args) const {
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"next_hop", &next_hop},         {"from", &from},     {"from_display", &from_display},
      {"p_asserted_identity", &p_asserted_identity}, {"number_policy", &number_policy}, {"format", &format},
  };
  for (const auto& [key, text] : texts)
    if (*text) args[key] = **text;
  if (privacy) args["privacy"] = wire_name(*privacy);
  if (!headers.empty()) args["headers"] = headers_to_value(headers);
}

// refer always sends exactly one key, "to".
Value refer_args(std::string to) {
  Value args = Value::object();
  args["to"] = std::move(to);
  return args;
}

// target, mode and profile are added only when given. The identity fields are then merged into the
// same top-level object.
Value accept_refer_args(std::optional<TargetSpec> target, std::optional<std::string> mode,
                        std::optional<std::string> profile, const LegIdentity& identity) {
  Value args = Value::object();
  if (target) args["target"] = target->to_value();
  if (mode) args["mode"] = std::move(*mode);
  if (profile) args["profile"] = std::move(*profile);
  identity.write_into(args);
  return args;
}

// mode is fixed to "controller", and timeout is added only when given.
Value controller_args(std::optional<std::uint32_t> timeout) {
  Value args = Value::object();
  args["mode"] = "controller";
  if (timeout) args["timeout"] = *timeout;
  return args;
}

// Shared by reject_refer and complete_refer, so both send the same {"code", optional "reason"}
// shape.
Value code_reason_args(std::uint16_t code, std::optional<std::string> reason) {
  Value args = Value::object();
  args["code"] = code;
  if (reason) args["reason"] = std::move(*reason);
  return args;
}

// target is required and always sent. The other options and the identity fields are added only
// when set.
Value replace_peer_args(TargetSpec target, std::optional<bool> replace_a_leg, std::optional<std::string> profile,
                        std::optional<std::uint32_t> timeout, const LegIdentity& identity) {
  Value args = Value::object();
  args["target"] = target.to_value();
  if (replace_a_leg) args["replace_a_leg"] = *replace_a_leg;
  if (profile) args["profile"] = std::move(*profile);
  if (timeout) args["timeout"] = *timeout;
  identity.write_into(args);
  return args;
}

boost::asio::awaitable<Result<void>> refer(std::shared_ptr<CallHandle> handle, std::string to) {
  co_return co_await CallHandle::send_verb_discard(std::move(handle), Verb::refer, refer_args(std::move(to)));
}

// identity is taken by value and passed on by reference to accept_refer_args.
boost::asio::awaitable<Result<void>> accept_refer(std::shared_ptr<CallHandle> handle, std::optional<TargetSpec> target,
                                                  std::optional<std::string> mode, std::optional<std::string> profile,
                                                  LegIdentity identity) {
  auto args = accept_refer_args(std::move(target), std::move(mode), std::move(profile), identity);
  co_return co_await CallHandle::send_verb_discard(std::move(handle), Verb::accept_refer, std::move(args));
}

// Sends the same accept_refer verb as accept_refer, but with controller arguments and no target.
boost::asio::awaitable<Result<void>> accept_refer_controller(std::shared_ptr<CallHandle> handle,
                                                             std::optional<std::uint32_t> timeout) {
  co_return co_await CallHandle::send_verb_discard(std::move(handle), Verb::accept_refer, controller_args(timeout));
}

// reject_refer and complete_refer differ only in the verb; both send a code and an optional
// reason.
boost::asio::awaitable<Result<void>> reject_refer(std::shared_ptr<CallHandle> handle, std::uint16_t code,
                                                  std::optional<std::string> reason) {
  co_return co_await CallHandle::send_verb_discard(std::move(handle), Verb::reject_refer,
                                                   code_reason_args(code, std::move(reason)));
}

// Sends Verb::complete_refer with the same code and reason shape as reject_refer.
boost::asio::awaitable<Result<void>> complete_refer(std::shared_ptr<CallHandle> handle, std::uint16_t code,
                                                    std::optional<std::string> reason) {
  co_return co_await CallHandle::send_verb_discard(std::move(handle), Verb::complete_refer,
                                                   code_reason_args(code, std::move(reason)));
}

// Unlike the other transfer verbs, this one passes back the raw reply Value instead of discarding
// it.
boost::asio::awaitable<Result<Value>> replace_peer(std::shared_ptr<CallHandle> handle, TargetSpec target,
                                                   std::optional<bool> replace_a_leg,
                                                   std::optional<std::string> profile,
                                                   std::optional<std::uint32_t> timeout, LegIdentity identity) {
  auto args = replace_peer_args(std::move(target), replace_a_leg, std::move(profile), timeout, identity);
  co_return co_await CallHandle::send_verb(std::move(handle), Verb::replace_peer, std::move(args));
}

}  // namespace tavrin_control_client
