/*
 * Tests the wire frames: reading ReplyFrame and EventFrame from parsed JSON, writing CommandFrame
 * text, turning a reply into a result, and mapping ControlErrorCode to wire and display names.
 * Each read test renders a frame, or the reader's error, as one line through `show()` and compares
 * whole lines from a table, so every case states every field at once. `parse` and `text_of` come
 * from the test helper header. The expected lines show that `text_of` writes objects compactly
 * with their keys sorted.
 */
#include <string>

#include <gtest/gtest.h>

#include "json_text.hpp"

#include <tavrin_control_client/frames.hpp>

namespace tavrin_control_client {
namespace {

using tavrin_test::parse;
using tavrin_test::text_of;

// Renders an absent optional as "-", so a field that is missing and one given as null look the
// same once read.
std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

// One line per frame so that a table can state the whole expected frame.
std::string show(const ReplyFrame& f) {
  // Result and error print as "-" when absent. An error prints its wire code and message joined by
  // a colon, e.g. "not_found:no such call".
  return f.id + " " + std::string(wire_name(f.type)) + " " + std::string(wire_name(f.status)) +
         " result=" + (f.result ? text_of(*f.result) : "-") +
         " error=" + (f.error ? as_wire_name(f.error->code) + ":" + f.error->message : "-");
}

// The payload is always printed, so an absent payload shows as "null".
std::string show(const EventFrame& f) {
  return std::string(wire_name(f.type)) + " " + f.event + " ch=" + opt(f.channel) + " app=" + opt(f.app) +
         " call=" + opt(f.call_id) + " sip=" + opt(f.sip_call_id) + " payload=" + text_of(f.payload);
}

// The input must be valid JSON, because `parse` runs before the frame reader. A reader failure
// comes back as "error: " followed by the reader's message.
template <class Frame>
std::string read(std::string_view text) {
  auto f = Frame::deserialize(parse(text));
  return f ? show(*f) : "error: " + f.error();
}

struct ReadCase {
  std::string_view input;
  std::string expected;  // show() of the frame, or "error: " and the reader's text
};

// The twelve codes in the order the reader lists them in an unknown-variant message; the same
// order as the ControlErrorCode table further down.
constexpr std::string_view all_codes =
    "`unauthorized`, `forbidden`, `not_found`, `bad_request`, `conflict`, `invalid_state`, `rate_limited`, "
    "`originate_denied`, `unsupported_verb`, `unsupported_version`, `protocol_error`, `unavailable`";

// The table shows the reply record rules. Object form ignores unknown keys such as "ts" and "x",
// and a repeated key keeps its last value. Array form is positional: id, type, status, result,
// error, with five elements needed. Enum fields accept a string or a one-key map with a null
// value. Names match case-sensitively.
TEST(ReplyFrame, ReadsByTheRecordRules) {
  const std::string unknown_code = "error: unknown variant `gone`, expected one of " + std::string(all_codes);
  // "status":"error" with a null error is accepted here. `into_result`, tested below, is what
  // turns a missing error body into a ProtocolError.
  const ReadCase cases[] = {
      {R"({"id":"c-1","type":"reply","status":"ok","result":{"b":1,"a":[2.5]}})",
       R"(c-1 reply ok result={"a":[2.5],"b":1} error=-)"},
      {R"({"id":"c-1","type":"reply","status":"ok","result":null})", "c-1 reply ok result=- error=-"},
      {R"({"id":"c-1","type":"reply","status":"ok"})", "c-1 reply ok result=- error=-"},
      {R"({"id":"c-1","type":"reply","status":"ok","result":0,"ts":12345})", "c-1 reply ok result=0 error=-"},
      {R"({"id":"c-1","id":"c-2","type":"reply","status":"ok"})", "c-2 reply ok result=- error=-"},
      {R"({"id":"c-1","type":"reply","status":"error","error":null})", "c-1 reply error result=- error=-"},
      {R"({"id":"c-3","type":"reply","status":"error","error":{"code":"not_found","message":"no such call"}})",
       "c-3 reply error result=- error=not_found:no such call"},
      {R"({"id":"c-3","type":"reply","status":"error","error":{"code":{"not_found":null},"message":"m"}})",
       "c-3 reply error result=- error=not_found:m"},
      {R"({"id":"c-3","type":"reply","status":"error","error":["invalid_state",""]})",
       "c-3 reply error result=- error=invalid_state:"},
      {R"({"id":"c-3","type":"reply","status":{"error":null},"error":{"message":"m","code":"unavailable","x":1}})",
       "c-3 reply error result=- error=unavailable:m"},
      {R"(["c-4","reply","ok",{"k":"v"},null])", R"(c-4 reply ok result={"k":"v"} error=-)"},
      {R"(["c-4","reply","error",null,["conflict","busy"]])", "c-4 reply error result=- error=conflict:busy"},
      // The type is read as any frame type; choosing frames by type is the session's job.
      {R"({"id":"c-5","type":{"event":null},"status":"ok"})", "c-5 event ok result=- error=-"},

      {R"({"id":"c-1","type":"reply","status":"OK"})", "error: unknown variant `OK`, expected `ok` or `error`"},
      {R"({"id":1,"type":"reply","status":"ok"})", "error: invalid type: integer `1`, expected a string"},
      {R"({"id":null,"type":"reply","status":"ok"})", "error: invalid type: null, expected a string"},
      {R"({"type":"reply","status":"ok"})", "error: missing field `id`"},
      {R"({"ID":"c-1","Id":"c-1","type":"reply","status":"ok"})", "error: missing field `id`"},
      {R"({"id":"c-1","status":"ok"})", "error: missing field `type`"},
      {R"({"id":"c-1","type":"reply"})", "error: missing field `status`"},
      {R"({"id":"c-1","type":"Reply","status":"ok"})",
       "error: unknown variant `Reply`, expected one of `command`, `reply`, `event`"},
      {R"({"id":"c-1","type":"reply","status":{"ok":1}})", "error: invalid type: integer `1`, expected unit variant"},
      {R"({"id":"c-1","type":"reply","status":{}})", "error: invalid value: map, expected map with a single key"},
      {R"({"id":"c-1","type":"reply","status":{"ok":null,"error":null}})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"id":"c-1","type":"reply","status":{"OK":null}})",
       "error: unknown variant `OK`, expected `ok` or `error`"},
      {R"({"id":"c-1","type":"reply","status":true})",
       "error: invalid type: boolean `true`, expected string or map"},
      {R"({"id":"c-1","type":"reply","status":"error","error":{"code":"gone","message":"m"}})", unknown_code},
      {R"({"id":"c-1","type":"reply","status":"error","error":{"code":"NOT_FOUND","message":"m"}})",
       "error: unknown variant `NOT_FOUND`, expected one of " + std::string(all_codes)},
      {R"({"id":"c-1","type":"reply","status":"error","error":{"code":"conflict"}})",
       "error: missing field `message`"},
      {R"({"id":"c-1","type":"reply","status":"error","error":{"code":"conflict","message":7}})",
       "error: invalid type: integer `7`, expected a string"},
      {R"({"id":"c-1","type":"reply","status":"error","error":["not_found"]})",
       "error: invalid length 1, expected struct ReplyError with 2 elements"},
      {R"({"id":"c-1","type":"reply","status":"error","error":"not_found"})",
       "error: invalid type: string \"not_found\", expected struct ReplyError"},
      {R"(["c-4","reply","ok"])", "error: invalid length 3, expected struct ReplyFrame with 5 elements"},
      {R"(["c-4","reply","ok",null,null,null])", "error: invalid length 6, expected fewer elements in array"},
      {R"([])", "error: invalid length 0, expected struct ReplyFrame with 5 elements"},
      {R"("reply")", "error: invalid type: string \"reply\", expected struct ReplyFrame"},
      {R"(null)", "error: invalid type: null, expected struct ReplyFrame"},
      {R"(-1.5)", "error: invalid type: floating point `-1.5`, expected struct ReplyFrame"},
  };
  // Each whole line is compared, so a change in any field or in the wording of an error fails the
  // case.
  for (const auto& c : cases) EXPECT_EQ(read<ReplyFrame>(c.input), c.expected) << c.input;
}

// Event records: object form needs only type and event; optional string fields must be strings or
// null, and the payload may be any value. Array form is type, event, channel, app, call_id,
// sip_call_id, payload. Six elements are read with a null payload, five or fewer fail asking for
// 7, and eight are too many.
TEST(EventFrame, ReadsByTheRecordRules) {
  const ReadCase cases[] = {
      {R"({"type":"event","event":"StasisStart","channel":"ch-1","app":"a","call_id":"k","sip_call_id":"s@h",
           "payload":{"z":1,"y":null}})",
       R"(event StasisStart ch=ch-1 app=a call=k sip=s@h payload={"y":null,"z":1})"},
      {R"({"type":"event","event":"X"})", "event X ch=- app=- call=- sip=- payload=null"},
      {R"({"type":"event","event":"X","channel":null,"app":null,"call_id":null,"sip_call_id":null,"payload":null})",
       "event X ch=- app=- call=- sip=- payload=null"},
      {R"({"type":"event","event":"","payload":[1],"extra":{"deep":[]}})", "event  ch=- app=- call=- sip=- payload=[1]"},
      {R"(["event","DialBranch","ch",null,null,null,{"leg_id":"L"}])",
       R"(event DialBranch ch=ch app=- call=- sip=- payload={"leg_id":"L"})"},
      {R"(["event","X",null,null,null,null])", "event X ch=- app=- call=- sip=- payload=null"},

      {R"({"type":"event","channel":"c"})", "error: missing field `event`"},
      {R"({"event":"X"})", "error: missing field `type`"},
      {R"({"type":"event","event":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"type":"event","event":"X","channel":["c"]})", "error: invalid type: sequence, expected a string"},
      {R"({"type":"event","event":"X","sip_call_id":{}})", "error: invalid type: map, expected a string"},
      {R"({"type":"Event","event":"X"})", "error: unknown variant `Event`, expected one of `command`, `reply`, `event`"},
      {R"(["event","X"])", "error: invalid length 2, expected struct EventFrame with 7 elements"},
      {R"(["event","X",null,null,null])", "error: invalid length 5, expected struct EventFrame with 7 elements"},
      {R"(["event","X",null,null,null,null,null,null])", "error: invalid length 8, expected fewer elements in array"},
      {R"(true)", "error: invalid type: boolean `true`, expected struct EventFrame"},
      {R"("a\"b\\c\n")", R"(error: invalid type: string "a\"b\\c\n", expected struct EventFrame)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read<EventFrame>(c.input), c.expected) << c.input;
}

// Keys come out in the order id, type, module, verb, target, args. Module is left out when it is
// nullopt but kept when it is an empty string. Null target and args are written as null. Keys
// inside values are sorted ("b","a" becomes a, b), and a whole double keeps its ".0".
TEST(CommandFrame, SerializesInFixedKeyOrder) {
  Value unsorted = Value::object();
  unsorted["b"] = 1;
  unsorted["a"] = 2;
  struct WriteCase {
    CommandFrame frame;
    std::string_view text;
  };
  const WriteCase cases[] = {
      {CommandFrame::make("c-1", "sip", "hangup", Value{{"channel", "ch-1"}}, Value{{"reason", "busy"}}),
       R"({"id":"c-1","type":"command","module":"sip","verb":"hangup","target":{"channel":"ch-1"},"args":{"reason":"busy"}})"},
      {CommandFrame::make("c-2", std::nullopt, "describe", nullptr, nullptr),
       R"({"id":"c-2","type":"command","verb":"describe","target":null,"args":null})"},
      {CommandFrame::make("c-3", "", "v", Value::object(), unsorted),
       R"({"id":"c-3","type":"command","module":"","verb":"v","target":{},"args":{"a":2,"b":1}})"},
      {CommandFrame::make("c-4", "m\"od", "v\\e\n", Value::array({1.0, -7, "\xC3\xA9\x01"}), Value(0.5)),
       "{\"id\":\"c-4\",\"type\":\"command\",\"module\":\"m\\\"od\",\"verb\":\"v\\\\e\\n\","
       "\"target\":[1.0,-7,\"\xC3\xA9\\u0001\"],\"args\":0.5}"},
  };
  for (const auto& c : cases) {
    std::string buffer;
    buffer.reserve(128);
    ASSERT_TRUE(c.frame.serialize(buffer).has_value());
    EXPECT_EQ(buffer, c.text);
  }
}

// `serialize` appends to whatever the buffer already holds, so "kept" stays in front of the frame.
TEST(CommandFrame, MakeSetsTheCommandTypeAndSerializeAppends) {
  auto frame = CommandFrame::make("c-9", std::nullopt, "ping", nullptr, Value::object());
  EXPECT_EQ(frame.type, FrameType::command);
  std::string buffer = "kept";
  ASSERT_TRUE(frame.serialize(buffer).has_value());
  EXPECT_EQ(buffer, R"(kept{"id":"c-9","type":"command","verb":"ping","target":null,"args":{}})");
}

// Each frame has one bad part: a non-UTF-8 verb, a truncated UTF-8 id, an invalid module byte, an
// infinite double in args, or an encoded surrogate in target. On failure the buffer is left as it
// was, so no partial frame survives. `from_json_error` prefixes the message with "serialization
// error: ".
TEST(CommandFrame, FailureLeavesTheBufferAsItWas) {
  const CommandFrame cases[] = {
      CommandFrame::make("c-1", std::nullopt, "bad\xFF", nullptr, nullptr),
      CommandFrame::make("c-\xC3", std::nullopt, "v", nullptr, nullptr),
      CommandFrame::make("c-1", "\xFF", "v", nullptr, nullptr),
      CommandFrame::make("c-1", "sip", "v", nullptr, Value{{"x", std::numeric_limits<double>::infinity()}}),
      CommandFrame::make("c-1", "sip", "v", Value("\xED\xA0\x80"), nullptr),
  };
  for (const auto& frame : cases) {
    std::string buffer = "before";
    auto r = frame.serialize(buffer);
    ASSERT_FALSE(r.has_value()) << buffer;
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(buffer, "before");
    EXPECT_EQ(ClientError::from_json_error(r.error()).message(), "serialization error: " + r.error());
  }
}

// `into_result` goes by status alone. "ok" returns the result, or null if there is none, even when
// an error body is present. "error" returns a rejection naming the code's display name and
// message. An error status with no error body becomes a ProtocolError with a fixed message.
TEST(ReplyFrame, IntoResult) {
  struct Case {
    std::string_view reply;
    std::string_view outcome;  // the result's text, or the error's message
  };
  const Case cases[] = {
      {R"({"id":"c-1","type":"reply","status":"ok","result":{"x":[1]}})", R"({"x":[1]})"},
      {R"({"id":"c-1","type":"reply","status":"ok"})", "null"},
      {R"({"id":"c-1","type":"reply","status":"ok","result":3,"error":{"code":"conflict","message":"m"}})", "3"},
      {R"({"id":"c-1","type":"reply","status":"error","result":3,"error":{"code":"invalid_state","message":"m"}})",
       "control command rejected (InvalidState): m"},
      {R"({"id":"c-1","type":"reply","status":"error","error":{"code":"not_found","message":""}})",
       "control command rejected (NotFound): "},
      {R"({"id":"c-1","type":"reply","status":"error","result":{"a":1}})",
       "control command rejected (ProtocolError): error reply without an error body"},
  };
  for (const auto& c : cases) {
    auto frame = ReplyFrame::deserialize(parse(c.reply));
    ASSERT_TRUE(frame.has_value()) << frame.error();
    auto result = std::move(*frame).into_result();
    EXPECT_EQ(result ? text_of(*result) : result.error().message(), c.outcome) << c.reply;
  }
  // Checks the error's variant and code directly, not only its message text.
  auto rejected = ReplyFrame::deserialize(parse(R"({"id":"c","type":"reply","status":"error"})"));
  auto error = std::move(*rejected).into_result().error();
  ASSERT_TRUE(error.is<ClientError::Rejected>());
  EXPECT_EQ(error.get_if<ClientError::Rejected>()->code, ControlErrorCode::ProtocolError);
}

// Each code has a snake_case wire name and a CamelCase display name; the display name is the one
// used in rejection messages. Reading a code accepts the wire name either as a string or as a
// one-key map with a null value.
TEST(ControlErrorCode, WireAndDisplayNames) {
  struct Case {
    ControlErrorCode code;
    std::string_view wire, display;
  };
  const Case cases[] = {
      {ControlErrorCode::Unauthorized, "unauthorized", "Unauthorized"},
      {ControlErrorCode::Forbidden, "forbidden", "Forbidden"},
      {ControlErrorCode::NotFound, "not_found", "NotFound"},
      {ControlErrorCode::BadRequest, "bad_request", "BadRequest"},
      {ControlErrorCode::Conflict, "conflict", "Conflict"},
      {ControlErrorCode::InvalidState, "invalid_state", "InvalidState"},
      {ControlErrorCode::RateLimited, "rate_limited", "RateLimited"},
      {ControlErrorCode::OriginateDenied, "originate_denied", "OriginateDenied"},
      {ControlErrorCode::UnsupportedVerb, "unsupported_verb", "UnsupportedVerb"},
      {ControlErrorCode::UnsupportedVersion, "unsupported_version", "UnsupportedVersion"},
      {ControlErrorCode::ProtocolError, "protocol_error", "ProtocolError"},
      {ControlErrorCode::Unavailable, "unavailable", "Unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_wire_name(c.code), c.wire);
    EXPECT_EQ(display_name(c.code), c.display);
    EXPECT_EQ(control_error_code_from_wire(c.wire), c.code);
    EXPECT_EQ(deserialize_control_error_code(Value(std::string(c.wire))), c.code);
    EXPECT_EQ(deserialize_control_error_code(Value{{std::string(c.wire), nullptr}}), c.code);
    // Display names are not wire names.
    EXPECT_FALSE(control_error_code_from_wire(c.display).has_value());
  }
  // Wire lookup is exact, so a trailing space or an empty string matches no code.
  EXPECT_FALSE(control_error_code_from_wire("not_found ").has_value());
  EXPECT_FALSE(control_error_code_from_wire("").has_value());
}

}  // namespace
}  // namespace tavrin_control_client
