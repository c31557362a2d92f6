// The verbs that decide a call's fate: answer (plain, with a response, or
// anchored), ring, progress, reject and hangup.

#include <tavrin_control_client/call_handle.hpp>
#include <tavrin_control_client/verbs/call_control_args.hpp>

#include <utility>

namespace tavrin_control_client {

namespace {

// Builds the argument object for an anchored answer. "anchor" is always true. profile and ws_uri
// are added only when given, so an empty optional leaves the key out instead of sending null.
Value answer_anchored_args(std::optional<std::string> profile, std::optional<std::string> ws_uri) {
  Value args = Value::object();
  args["anchor"] = true;
  if (profile) args["profile"] = std::move(*profile);
  if (ws_uri) args["ws_uri"] = std::move(*ws_uri);
  return args;
}

// code is always written and reason only when present. For example, reject_args(486, nullopt)
// yields {"code":486}.
Value reject_args(std::uint16_t code, std::optional<std::string> reason) {
  Value args = Value::object();
  args["code"] = code;
  if (reason) args["reason"] = std::move(*reason);
  return args;
}

}  // namespace

// code is always present, and each of reason, body and content_type is added on its own only when
// set. For example, code 200 with only a body gives {"code":200,"body":...} with no content_type
// key, because nothing ties the two together.
Value answer_with_args(std::uint16_t code, std::optional<std::string> reason, std::optional<std::string> body,
                       std::optional<std::string> content_type) {
  Value args = Value::object();
  args["code"] = code;
  if (reason) args["reason"] = std::move(*reason);
  if (body) args["body"] = std::move(*body);
  if (content_type) args["content_type"] = std::move(*content_type);
  return args;
}

// A plain answer sends Verb::answer with an empty object. answer_with and answer_anchored send the
// same verb and differ only in the argument object they build.
awaitable<Result<void>> CallHandle::answer(std::shared_ptr<CallHandle> handle) {
  return send_verb_discard(std::move(handle), Verb::answer, Value::object());
}

// The answer code and the optional reason, body and content type go through answer_with_args.
awaitable<Result<void>> CallHandle::answer_with(std::shared_ptr<CallHandle> handle, std::uint16_t code,
                                                std::optional<std::string> reason, std::optional<std::string> body,
                                                std::optional<std::string> content_type) {
  return send_verb_discard(std::move(handle), Verb::answer,
                           answer_with_args(code, std::move(reason), std::move(body), std::move(content_type)));
}

// The optional profile and ws_uri are moved into answer_anchored_args, which also sets "anchor" to
// true.
awaitable<Result<void>> CallHandle::answer_anchored(std::shared_ptr<CallHandle> handle,
                                                    std::optional<std::string> profile,
                                                    std::optional<std::string> ws_uri) {
  return send_verb_discard(std::move(handle), Verb::answer, answer_anchored_args(std::move(profile), std::move(ws_uri)));
}

// reason_args comes from cancel_dial.cpp and is shared with hangup and cancel_dial. A missing
// reason sends an empty object.
awaitable<Result<void>> CallHandle::ring(std::shared_ptr<CallHandle> handle, std::optional<std::string> reason) {
  return send_verb_discard(std::move(handle), Verb::ring, reason_args(std::move(reason)));
}

// progress takes no options and always sends an empty object.
awaitable<Result<void>> CallHandle::progress(std::shared_ptr<CallHandle> handle) {
  return send_verb_discard(std::move(handle), Verb::progress, Value::object());
}

// The status code is required, so every reject frame carries "code".
awaitable<Result<void>> CallHandle::reject(std::shared_ptr<CallHandle> handle, std::uint16_t code,
                                           std::optional<std::string> reason) {
  return send_verb_discard(std::move(handle), Verb::reject, reject_args(code, std::move(reason)));
}

// Same argument shape as ring: only an optional reason.
awaitable<Result<void>> CallHandle::hangup(std::shared_ptr<CallHandle> handle, std::optional<std::string> reason) {
  return send_verb_discard(std::move(handle), Verb::hangup, reason_args(std::move(reason)));
}

}  // namespace tavrin_control_client
