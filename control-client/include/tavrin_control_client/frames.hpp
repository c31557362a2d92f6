#pragma once
// The three frames of the control channel: commands (written), replies and
// events (read), and the enumerations they use.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/json.hpp>

namespace tavrin_control_client {

class EventKind;

enum class FrameType { command, reply, event };
enum class ReplyStatus { ok, error };

// "command", "reply", "event"; "ok", "error".
std::string_view wire_name(FrameType type);
std::string_view wire_name(ReplyStatus status);
std::string_view wire_name(ControlErrorCode code);

// Exact (case-sensitive) lookup of a wire name.
std::optional<ControlErrorCode> control_error_code_from_wire(std::string_view name);

// Enumeration readers: a string naming a variant, or an object with exactly
// one key naming a variant whose value is null.
std::expected<FrameType, std::string> deserialize_frame_type(const Value& v);
std::expected<ReplyStatus, std::string> deserialize_reply_status(const Value& v);
std::expected<ControlErrorCode, std::string> deserialize_control_error_code(const Value& v);

struct ReplyError {
  ControlErrorCode code;
  std::string message;

  static std::expected<ReplyError, std::string> deserialize(const Value& v);
  friend bool operator==(const ReplyError&, const ReplyError&) = default;
};

struct CommandFrame {
  std::string id;
  FrameType type = FrameType::command;
  std::optional<std::string> module;
  std::string verb;
  Value target;
  Value args;

  static CommandFrame make(std::string id, std::optional<std::string> module, std::string_view verb, Value target,
                           Value args);
  // Appends {"id":..,"type":"command",["module":..,]"verb":..,"target":..,"args":..}
  // to `buffer` in one pass. Fails only for texts that are not valid UTF-8 or
  // non-finite numbers inside target/args.
  std::expected<void, std::string> serialize(std::string& buffer) const;

 private:
  std::expected<void, std::string> serialize_into(std::string& buffer) const;
};

struct ReplyFrame {
  std::string id;
  FrameType type = FrameType::reply;
  ReplyStatus status = ReplyStatus::ok;
  std::optional<Value> result;       // absent when missing or null
  std::optional<ReplyError> error;   // absent when missing or null

  static std::expected<ReplyFrame, std::string> deserialize(const Value& v);
  // ok: the result (null when absent); error: Rejected with the body's code and
  // message, or ProtocolError "error reply without an error body".
  Result<Value> into_result() &&;
};

struct EventFrame {
  FrameType type = FrameType::event;
  std::string event;
  std::optional<std::string> channel;
  std::optional<std::string> app;
  std::optional<std::string> call_id;
  std::optional<std::string> sip_call_id;
  Value payload;  // null when missing

  static std::expected<EventFrame, std::string> deserialize(const Value& v);
  EventKind kind() const;  // defined in event_kind.hpp's translation unit
};

}  // namespace tavrin_control_client

// EventKind completes EventFrame::kind for every includer of this header.
#include <tavrin_control_client/event_kind.hpp>
