// The call's SIP headers and variables on the server, and raw verbs.

#include <tavrin_control_client/call_handle.hpp>

#include <utility>

namespace tavrin_control_client {

namespace {

// Argument object with only "name", used by get_header and remove_header and as the base for
// name_value_args.
Value name_args(std::string name) {
  Value args = Value::object();
  args["name"] = std::move(name);
  return args;
}

// Builds on name_args, so the result holds exactly "name" and "value".
Value name_value_args(std::string name, std::string value) {
  Value args = name_args(std::move(name));
  args["value"] = std::move(value);
  return args;
}

// The variable verbs use "key" where the header verbs use "name".
Value key_args(std::string key) {
  Value args = Value::object();
  args["key"] = std::move(key);
  return args;
}

// The variable verbs are not verbs of module "sip": their frame has no
// "module" key.
awaitable<Result<Value>> send_without_module(std::shared_ptr<CallHandle> handle, std::string verb, Value args) {
  auto transport = handle->transport;
  // Passing nullopt as the module is what leaves out the "module" key. The target still comes from
  // the handle's channel_target, so the verb acts on this call.
  co_return co_await transport->command(std::nullopt, std::move(verb), handle->channel_target(), std::move(args));
}

}  // namespace

// Header verbs go through send_verb_discard with their Verb enumerator, unlike the variable verbs
// below, which skip the module.
awaitable<Result<void>> CallHandle::set_header(std::shared_ptr<CallHandle> handle, std::string name,
                                               std::string value) {
  return send_verb_discard(std::move(handle), Verb::set_header, name_value_args(std::move(name), std::move(value)));
}

// Sends Verb::get_header with only "name"; send_verb_text turns the reply into an optional string.
awaitable<Result<std::optional<std::string>>> CallHandle::get_header(std::shared_ptr<CallHandle> handle,
                                                                     std::string name) {
  return send_verb_text(std::move(handle), Verb::get_header, name_args(std::move(name)));
}

// The reply is discarded and only an error is passed back.
awaitable<Result<void>> CallHandle::remove_header(std::shared_ptr<CallHandle> handle, std::string name) {
  return send_verb_discard(std::move(handle), Verb::remove_header, name_args(std::move(name)));
}

awaitable<Result<void>> CallHandle::set_var(std::shared_ptr<CallHandle> handle, std::string key, std::string value) {
  Value args = key_args(std::move(key));
  args["value"] = std::move(value);
  // The reply body is ignored; only an error from the transport is passed on.
  auto result = co_await send_without_module(std::move(handle), "set_var", std::move(args));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return Result<void>{};
}

awaitable<Result<std::optional<std::string>>> CallHandle::get_var(std::shared_ptr<CallHandle> handle,
                                                                  std::string key) {
  auto result = co_await send_without_module(std::move(handle), "get_var", key_args(std::move(key)));
  if (!result) co_return std::unexpected(std::move(result.error()));
  // result_value_str turns the raw reply into the optional text passed back to the caller.
  co_return result_value_str(*result);
}

// Passes any verb name through as given, always with module "sip" and this call's channel target.
// The reply is returned unparsed.
awaitable<Result<Value>> CallHandle::command(std::shared_ptr<CallHandle> handle, std::string verb, Value args) {
  auto transport = handle->transport;
  co_return co_await transport->command(std::string("sip"), std::move(verb), handle->channel_target(),
                                        std::move(args));
}

}  // namespace tavrin_control_client
