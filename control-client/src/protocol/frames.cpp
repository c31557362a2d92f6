/*
 * Reads and writes control-protocol frames. Reply and event frames are read from parsed JSON
 * values through record::read, using a table of fields that names each member, its reader and
 * whether it is required, optional or defaulted. Enumerations are matched against name tables
 * indexed by enum value. A reply becomes a value or a rejection through into_result. Commands are
 * written straight into a caller's buffer as JSON text, with their text fields checked to be
 * UTF-8.
 */
#include <tavrin_control_client/frames.hpp>

#include <array>

#include "protocol/json_detail.hpp"
#include "protocol/record_reader.hpp"

namespace tavrin_control_client {
namespace {

constexpr std::array<std::string_view, 3> frame_type_names{"command", "reply", "event"};
constexpr std::array<std::string_view, 2> reply_status_names{"ok", "error"};
// Indexed by ControlErrorCode, so the wire and display tables must list the codes in the enum's
// order.
constexpr std::array<std::string_view, 12> code_wire_names{
    "unauthorized",     "forbidden",           "not_found",      "bad_request", "conflict", "invalid_state",
    "rate_limited",     "originate_denied",    "unsupported_verb", "unsupported_version", "protocol_error",
    "unavailable"};
constexpr std::array<std::string_view, 12> code_display_names{
    "Unauthorized",   "Forbidden",       "NotFound",        "BadRequest",         "Conflict",      "InvalidState",
    "RateLimited",    "OriginateDenied", "UnsupportedVerb", "UnsupportedVersion", "ProtocolError", "Unavailable"};

using record::Presence;

// Wraps a parsed ReplyError in std::optional so it can fill the optional error member; a parse
// error passes through unchanged.
record::Read<std::optional<ReplyError>> read_reply_error(const Value& v) {
  auto e = ReplyError::deserialize(v);
  if (!e) return std::unexpected(std::move(e.error()));
  return std::optional<ReplyError>(std::move(*e));
}

record::Read<std::optional<std::string>> read_optional_text(const Value& v) {
  auto t = record::text(v);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

// Accepts any JSON value as the reply's result and wraps it for the optional member.
record::Read<std::optional<Value>> read_optional_any(const Value& v) { return std::optional<Value>(v); }

}  // namespace

std::string_view wire_name(FrameType type) { return frame_type_names[static_cast<std::size_t>(type)]; }
std::string_view wire_name(ReplyStatus status) { return reply_status_names[static_cast<std::size_t>(status)]; }
std::string_view wire_name(ControlErrorCode code) { return code_wire_names[static_cast<std::size_t>(code)]; }
std::string as_wire_name(ControlErrorCode code) { return std::string(wire_name(code)); }
std::string_view display_name(ControlErrorCode code) { return code_display_names[static_cast<std::size_t>(code)]; }

// Exact match against the wire names; an unknown code gives nothing rather than an error.
std::optional<ControlErrorCode> control_error_code_from_wire(std::string_view name) {
  for (std::size_t i = 0; i < code_wire_names.size(); ++i)
    if (code_wire_names[i] == name) return static_cast<ControlErrorCode>(i);
  return std::nullopt;
}

std::expected<FrameType, std::string> deserialize_frame_type(const Value& v) {
  return record::enumeration<FrameType>(v, frame_type_names);
}
std::expected<ReplyStatus, std::string> deserialize_reply_status(const Value& v) {
  return record::enumeration<ReplyStatus>(v, reply_status_names);
}
std::expected<ControlErrorCode, std::string> deserialize_control_error_code(const Value& v) {
  return record::enumeration<ControlErrorCode>(v, code_wire_names);
}

std::expected<ReplyError, std::string> ReplyError::deserialize(const Value& v) {
  static constexpr std::array fields{
      record::field<&ReplyError::code, &deserialize_control_error_code>("code", Presence::required),
      record::field<&ReplyError::message, &record::text>("message", Presence::required),
  };
  return record::read(v, "struct ReplyError", fields);
}

std::expected<ReplyFrame, std::string> ReplyFrame::deserialize(const Value& v) {
  static constexpr std::array fields{
      record::field<&ReplyFrame::id, &record::text>("id", Presence::required),
      record::field<&ReplyFrame::type, &deserialize_frame_type>("type", Presence::required),
      record::field<&ReplyFrame::status, &deserialize_reply_status>("status", Presence::required),
      record::field<&ReplyFrame::result, &read_optional_any>("result", Presence::optional),
      record::field<&ReplyFrame::error, &read_reply_error>("error", Presence::optional),
  };
  return record::read(v, "struct ReplyFrame", fields);
}

Result<Value> ReplyFrame::into_result() && {
  if (status == ReplyStatus::ok) {
    // An ok reply without a result yields JSON null.
    if (result) return std::move(*result);
    return Value(nullptr);
  }
  if (error) return std::unexpected(ClientError::rejected(error->code, std::move(error->message)));
  // An error status with no error body is still a rejection, reported as ProtocolError.
  return std::unexpected(ClientError::rejected(ControlErrorCode::ProtocolError, "error reply without an error body"));
}

std::expected<EventFrame, std::string> EventFrame::deserialize(const Value& v) {
  static constexpr std::array fields{
      record::field<&EventFrame::type, &deserialize_frame_type>("type", Presence::required),
      record::field<&EventFrame::event, &record::text>("event", Presence::required),
      record::field<&EventFrame::channel, &read_optional_text>("channel", Presence::optional),
      record::field<&EventFrame::app, &read_optional_text>("app", Presence::optional),
      record::field<&EventFrame::call_id, &read_optional_text>("call_id", Presence::optional),
      record::field<&EventFrame::sip_call_id, &read_optional_text>("sip_call_id", Presence::optional),
      record::field<&EventFrame::payload, &record::any>("payload", Presence::defaulted),
  };
  return record::read(v, "struct EventFrame", fields);
}

CommandFrame CommandFrame::make(std::string id, std::optional<std::string> module, std::string_view verb,
                                Value target, Value args) {
  // The type is always command for frames built here.
  return CommandFrame{std::move(id), FrameType::command, std::move(module), std::string(verb), std::move(target),
                      std::move(args)};
}

std::expected<void, std::string> CommandFrame::serialize(std::string& buffer) const {
  // On failure the buffer is given back as it was.
  const std::size_t start = buffer.size();
  auto r = serialize_into(buffer);
  if (!r) buffer.resize(start);
  return r;
}

// Writes one JSON object with its keys in a fixed order (id, type, module only when present, verb,
// target, args), appending to whatever the buffer already holds.
std::expected<void, std::string> CommandFrame::serialize_into(std::string& buffer) const {
  auto text = [&](std::string_view s, std::string_view key) -> std::expected<void, std::string> {
    // The strict writer refuses invalid UTF-8, and the error names the key, e.g. "command id is
    // not valid UTF-8".
    if (!write_json_string_strict(s, buffer)) return std::unexpected("command " + std::string(key) + " is not valid UTF-8");
    return {};
  };
  buffer.append(R"({"id":)");
  if (auto r = text(id, "id"); !r) return r;
  buffer.append(R"(,"type":")");
  buffer.append(wire_name(type));
  buffer.push_back('"');
  if (module) {
    buffer.append(R"(,"module":)");
    if (auto r = text(*module, "module"); !r) return r;
  }
  buffer.append(R"(,"verb":)");
  if (auto r = text(verb, "verb"); !r) return r;
  buffer.append(R"(,"target":)");
  // target and args go through write_json, whose error is returned as it is; the partial object is
  // then cut back by serialize.
  if (auto r = write_json(target, buffer); !r) return r;
  buffer.append(R"(,"args":)");
  if (auto r = write_json(args, buffer); !r) return r;
  buffer.push_back('}');
  return {};
}

}  // namespace tavrin_control_client
