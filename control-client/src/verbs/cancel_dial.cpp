// "cancel_dial": stop the dial that rings for a call.

#include <tavrin_control_client/call_handle.hpp>
#include <tavrin_control_client/verbs/call_control_args.hpp>

#include <utility>

namespace tavrin_control_client {

// Shared by ring, hangup and cancel_dial. When there is no reason it returns an empty object, not
// one with a null reason.
Value reason_args(std::optional<std::string> reason) {
  Value args = Value::object();
  if (reason) args["reason"] = std::move(*reason);
  return args;
}

// Sends Verb::cancel_dial for this call; the reply is discarded and only an error is passed back.
awaitable<Result<void>> CallHandle::cancel_dial(std::shared_ptr<CallHandle> handle,
                                                std::optional<std::string> reason) {
  return send_verb_discard(std::move(handle), Verb::cancel_dial, reason_args(std::move(reason)));
}

}  // namespace tavrin_control_client
