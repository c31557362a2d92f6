// Inbound dispatch: one parse per text message, then a reply slot, the event
// sink, or a logged drop.

#include <tavrin_control_client/session.hpp>

#include <utility>

#include <tavrin_control_client/log.hpp>

namespace tavrin_control_client {

// Routes each text frame on its string "type" field. "reply" completes a waiting request and
// "event" goes to the sink. Anything else, including a missing type, is logged at Debug and
// dropped, and every parse failure is logged at Warn and dropped.
void Session::dispatch_inbound(std::string_view text, const std::shared_ptr<Session>& session,
                               const EventSink& sink) {
  auto parsed = parse_json(text);
  if (!parsed) {
    if (log_enabled()) {
      log(Level::Warn, targets::session, "control: malformed inbound frame \u2014 dropping",
          {{"error", std::move(parsed.error())}});
    }
    return;
  }
  const Value& value = *parsed;

  const Value* type = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("type"); it != value.end()) type = &*it;
  }
  // A "type" that is not a string is treated like a missing one and ends up as an unknown frame.
  const std::string* type_text = type && type->is_string() ? type->get_ptr<const std::string*>() : nullptr;

  if (type_text && *type_text == "reply") {
    auto reply = ReplyFrame::deserialize(value);
    if (!reply) {
      if (log_enabled()) {
        log(Level::Warn, targets::session, "control: unparseable reply frame", {{"error", std::move(reply.error())}});
      }
      return;
    }
    // The id is copied only when logging is on, because complete() takes the reply by value and it
    // is moved away.
    std::string id = log_enabled() ? reply->id : std::string();
    // A null session, or false from complete(), means no request is waiting under that id, for
    // example because it already timed out or the session closed.
    if (!session || !session->complete(std::move(*reply))) {
      if (log_enabled()) {
        log(Level::Debug, targets::session, "control: reply for unknown/expired id \u2014 dropping",
            {{"id", std::move(id)}});
      }
    }
    return;
  }

  if (type_text && *type_text == "event") {
    auto event = EventFrame::deserialize(value);
    if (!event) {
      if (log_enabled()) {
        log(Level::Warn, targets::session, "control: unparseable event frame", {{"error", std::move(event.error())}});
      }
      return;
    }
    // With no sink, or an empty one, events are dropped without a log entry.
    if (sink && *sink) (*sink)(std::move(*event));
    return;
  }

  if (log_enabled()) {
    // The type is logged as absent when it is missing or is not a string.
    std::optional<std::string> other;
    if (type_text) other = *type_text;
    log(Level::Debug, targets::session, "control: ignoring frame of unknown type", {{"other", std::move(other)}});
  }
}

}  // namespace tavrin_control_client
