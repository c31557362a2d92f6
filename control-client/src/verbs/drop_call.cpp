// "drop": abandon an un-answered call without anything on the wire.

#include <tavrin_control_client/call_handle.hpp>
#include <tavrin_control_client/verbs/call_control_args.hpp>

#include <utility>

namespace tavrin_control_client {

Value drop_args(std::optional<std::string> reason, bool ban) {
  Value args = Value::object();
  if (reason) args["reason"] = std::move(*reason);
  // Never sent as false: the server reads its absence as no ban.
  if (ban) args["ban"] = true;
  return args;
}

awaitable<Result<void>> CallHandle::drop_call(std::shared_ptr<CallHandle> handle, std::optional<std::string> reason,
                                              bool ban) {
  return send_verb_discard(std::move(handle), Verb::drop, drop_args(std::move(reason), ban));
}

}  // namespace tavrin_control_client
