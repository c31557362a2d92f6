// The verb sender and the helpers that several verbs share.

#include <tavrin_control_client/call_handle.hpp>
#include <tavrin_control_client/verbs/verb.hpp>

#include <utility>

namespace tavrin_control_client {

// Each verb has exactly one entry in the table.
static_assert(verb_table.size() == verb_count);
// Each entry sits at the index equal to its verb's numeric value, so an entry can be found by its
// verb; this is checked at compile time.
static_assert([] {
  for (std::size_t i = 0; i < verb_table.size(); ++i)
    if (static_cast<std::size_t>(verb_table[i].verb) != i) return false;
  return true;
}());

// The target names this handle's channel, e.g. {"channel": channel_id}.
Value CallHandle::channel_target() const {
  Value target = Value::object();
  target["channel"] = channel_id;
  return target;
}

boost::asio::awaitable<Result<Value>> CallHandle::send_verb(std::shared_ptr<CallHandle> handle, Verb verb,
                                                            Value args) {
  // The shared handle parameter keeps the handle alive across the suspension; the transport's
  // result or error is returned unchanged.
  auto transport = handle->transport;
  co_return co_await transport->command(std::string("sip"), std::string(verb_as_str(verb)), handle->channel_target(),
                                        std::move(args));
}

boost::asio::awaitable<Result<void>> CallHandle::send_verb_discard(std::shared_ptr<CallHandle> handle, Verb verb,
                                                                   Value args) {
  // An error passes through as it is; a success's value is dropped.
  auto result = co_await send_verb(std::move(handle), verb, std::move(args));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::optional<std::string>>> CallHandle::send_verb_text(
    std::shared_ptr<CallHandle> handle, Verb verb, Value args) {
  auto result = co_await send_verb(std::move(handle), verb, std::move(args));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return result_value_str(*result);
}

// For example, {"value":"ok"} gives "ok", while {"value":3}, a non-object or a missing key gives
// nullopt.
std::optional<std::string> result_value_str(const Value& result) {
  if (!result.is_object()) return std::nullopt;
  auto it = result.find("value");
  if (it == result.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Value headers_to_value(std::span<const std::pair<std::string, std::string>> pairs) {
  Value object = Value::object();
  // If a name repeats, the last pair's value wins, since each later assignment overwrites.
  for (const auto& [name, value] : pairs) object[name] = value;
  return object;
}

}  // namespace tavrin_control_client
