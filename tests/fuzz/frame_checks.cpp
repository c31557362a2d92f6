/*
 * Runs inputs through the JSON parser and writer and through the protocol's frame and result
 * readers, and ends the process when an invariant breaks. check parses the input: a failure must
 * carry an in-bounds line and column, and a success must write, parse back to an identical value
 * (number types and float sign included) and write again byte for byte. exercise_readers then
 * feeds the value, and some of its nested members, to the readers: error texts must be valid
 * UTF-8, and snapshots and branches must survive to_value and back. Last, a command frame built
 * from the value and a verb cut from the input must serialize exactly when the verb is valid
 * UTF-8, and must read back.
 */
#include "frame_checks.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <tavrin_control_client/client_error.hpp>
#include <tavrin_control_client/event_kind.hpp>
#include <tavrin_control_client/frames.hpp>
#include <tavrin_control_client/json.hpp>
#include <tavrin_control_client/results.hpp>

namespace tc = tavrin_control_client;
using tc::Value;

namespace frame_checks {
namespace {

// Read by fail: when set, a broken invariant calls abort() instead of exit(1).
bool abort_on_failure_flag = false;


// Seeds: replies in object and array form, several shapes of error, events, typed results, and
// awkward JSON such as escapes, surrogate pairs, integers at and past the 64-bit limits, deep
// nesting, a duplicate key and raw multibyte text with a trailing CRLF.
const char* const corpus_entries[] = {
    R"({"id":"c-1","type":"reply","status":"ok","result":{"b":1,"a":[1,2.5,null,true]}})",
    R"({"id":"c-2","type":"reply","status":"error","error":{"code":"not_found","message":"no such call"}})",
    R"({"id":"c-3","type":"reply","status":"error","error":{"code":{"invalid_state":null},"message":""}})",
    R"({"id":"c-4","type":"reply","status":"error","error":["conflict","busy"],"ts":17})",
    R"(["c-5","reply","ok",{"k":"v"},null])",
    R"({"type":"event","event":"StasisStart","channel":"ch-1","app":"a","call_id":"k","sip_call_id":"s@h","payload":{"from":"sip:a@b","headers":{"X-A":"1"}}})",
    R"({"type":"event","event":"DialBranch","channel":"ch-1","payload":{"leg_id":"L1","leg_sip_call_id":"x","target":"sip:b@h","aor":null}})",
    R"({"type":"event","event":"ChannelDtmfReceived","channel":"c","payload":{"digit":"5","duration_ms":120}})",
    R"(["event","X",null,null,null,null])",
    R"({"id":"c-6","type":"reply","status":"ok","result":{"app":"a","protocol":1,"subprotocol":"tavrin-control.v1"}})",
    R"({"id":"c-7","type":"reply","status":"ok","result":{"channels":[{"channel":"x","vars":{"k":"v"}},["y","k","s","up",{}]]}})",
    R"({"id":"c-8","type":"reply","status":"ok","result":{"branches":[{"leg_id":"L1"},["L2","s","t","sip:a@r"]]}})",
    R"({"a":"\u00e9\ud83d\ude00\n\t\"\\\/","n":[-0,0.0,-1.5e-7,1e16,18446744073709551615,-9223372036854775808,18446744073709551616]})",
    R"([[[[[[[[[[[[[[[[[[[[{"deep":true}]]]]]]]]]]]]]]]]]]]])",
    "{\"k\":1,\"k\":2, \"\xC3\xA9\":\"\xF0\x9F\x98\x80\"}\r\n",
};

// Fragments that mutate splices in: structural characters, partial escapes, numbers out of range
// or malformed, stray high bytes and protocol key/value pairs.
const char* const token_entries[] = {"{", "}", "[", "]", "\"", ":", ",", "\\", "\\u", "\\ud83d", "\\ude00", "null", "true",
                        "-", "0", "1e999", "-1e-999", "1.", ".5", "e5", "18446744073709551616", "\xFF", "\xC3",
                        "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x01", " ", "\n", "\"type\":\"reply\"",
                        "\"type\":\"event\"", "\"status\":\"error\"", "\"code\":\"x\"", "{\"ok\":null}", "[]"};

// The input is printed as hex bytes, so inputs that are not text still show exactly which bytes
// broke the invariant.
[[noreturn]] void fail(const std::string& what, std::string_view input) {
  std::fprintf(stderr, "frame_fuzz: %s\ninput (%zu bytes):", what.c_str(), input.size());
  for (unsigned char c : input) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  if (abort_on_failure_flag) std::abort();
  std::exit(1);
}

// write_json's acceptance of the string is the UTF-8 test here, so these checks agree with the
// writer by construction.
bool valid_utf8(const std::string& s) {
  std::string out;
  return tc::write_json(Value(s), out).has_value();
}

// Equality that also tells the number types apart (nlohmann's == does not).
bool same(const Value& a, const Value& b) {
  // Types are compared first, so integer 1 and float 1.0 differ here even though == would call
  // them equal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::array: {
      const auto& x = a.get_ref<const Value::array_t&>();
      const auto& y = b.get_ref<const Value::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same(x[i], y[i])) return false;
      return true;
    }
    case Value::value_t::object: {
      const auto& x = a.get_ref<const Value::object_t&>();
      const auto& y = b.get_ref<const Value::object_t&>();
      if (x.size() != y.size()) return false;
      // Both objects are walked in step, so keys must match in order as well as in value.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same(i->second, j->second)) return false;
      return true;
    }
    case Value::value_t::number_float: {
      double x = a.get<double>(), y = b.get<double>();
      // The sign is compared too, since -0.0 == 0.0 holds: a -0 that came back as 0 fails.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    // Scalars other than floats already share a type here, so == is exact for them.
    default: return a == b;
  }
}

void check_error_text(const std::string& error, std::string_view input) {
  if (!valid_utf8(error)) fail("error text is not valid UTF-8: " + error, input);
}

// The error must end in " at line L column C"; rfind takes the last occurrence of each, and col <
// at means the two are out of order.
void check_parse_error(const std::string& error, std::string_view input) {
  check_error_text(error, input);
  auto at = error.rfind(" at line ");
  auto col = error.rfind(" column ");
  if (at == std::string::npos || col == std::string::npos || col < at) fail("no position in: " + error, input);
  // The offsets 9 and 8 are the lengths of " at line " and " column ", so strtoull starts at the
  // digits.
  std::size_t line = std::strtoull(error.c_str() + at + 9, nullptr, 10);
  std::size_t column = std::strtoull(error.c_str() + col + 8, nullptr, 10);
  std::size_t lines = 1;
  for (char c : input) lines += c == '\n';
  if (line < 1 || line > lines || column > input.size()) fail("position out of bounds: " + error, input);
}

template <class R, class F>
void try_read(F reader, const Value& v, std::string_view input) {
  // Only a failure is checked, for valid UTF-8 text; a successful read is dropped.
  auto r = reader(v);
  if (!r) check_error_text(r.error(), input);
}

void exercise_readers(const Value& v, std::string_view input) {
  if (auto reply = tc::ReplyFrame::deserialize(v)) {
    auto result = std::move(*reply).into_result();
    // A reply that reads but carries an error must come out as a Rejected client error; message()
    // is called only so that its formatting runs.
    if (!result) {
      if (!result.error().is<tc::ClientError::Rejected>()) fail("into_result gave a non-rejection", input);
      (void)result.error().message();
    }
  } else {
    check_error_text(reply.error(), input);
  }
  if (auto event = tc::EventFrame::deserialize(v)) {
    auto kind = event->kind();
    // The kind built from the event must report the same name as the event text.
    if (kind.name() != event->event) fail("event kind name differs from the event text", input);
    auto sip = tc::SipEvent::from_frame(std::move(*event));
    if (!same(sip.payload, sip.frame.payload)) fail("SipEvent payload differs from the frame's", input);
  } else {
    check_error_text(event.error(), input);
  }
  try_read<tc::ReplyError>(tc::ReplyError::deserialize, v, input);
  try_read<tc::HelloResult>(tc::HelloResult::from_value, v, input);
  // Each snapshot of a resync that reads is written by to_value and must read back equal.
  if (auto resync = tc::ResyncResult::from_value(v)) {
    for (const auto& snapshot : resync->channels) {
      auto written = snapshot.to_value();
      if (!written) fail("snapshot to_value failed", input);
      auto back = tc::ChannelSnapshot::from_value(*written);
      if (!back || !(*back == snapshot)) fail("snapshot does not read back", input);
    }
  } else {
    check_error_text(resync.error(), input);
  }
  if (auto branch = tc::DialBranchPayload::deserialize(v)) {
    auto written = branch->to_value();
    if (!written) fail("branch to_value failed", input);
    auto back = tc::DialBranchPayload::deserialize(*written);
    if (!back || !(*back == *branch)) fail("branch does not read back", input);
  } else {
    check_error_text(branch.error(), input);
  }
}

std::uint64_t parsed_inputs = 0;

}  // namespace

void check(std::string_view input) {
  auto parsed = tc::parse_json(input);
  if (!parsed) {
    check_parse_error(parsed.error(), input);
    return;
  }
  // Counts only inputs that parsed, for the driver's summary.
  ++parsed_inputs;
  const Value& v = *parsed;
  std::string text;
  if (auto w = tc::write_json(v, text); !w) fail("a parsed value failed to write: " + w.error(), input);
  auto again = tc::parse_json(text);
  if (!again) fail("written text does not parse: " + again.error() + " in " + text, input);
  if (!same(v, *again)) fail("value changed through write and parse: " + text, input);
  std::string text2;
  (void)tc::write_json(*again, text2);
  // The second write must match the first byte for byte, so writing is deterministic for a given
  // value.
  if (text != text2) fail("writing is not stable: " + text + " vs " + text2, input);

  exercise_readers(v, input);
  if (v.is_object()) {
    // These members go through the readers as well, with each element of an array member, so
    // nested payloads, errors, snapshots and branches reach their readers even when the outer
    // frame does not read.
    for (const char* key : {"result", "payload", "error", "channels", "branches"}) {
      auto it = v.find(key);
      if (it == v.end()) continue;
      exercise_readers(*it, input);
      if (it->is_array())
        for (const auto& item : *it) exercise_readers(item, input);
    }
  }

  // The command writer over the same value and a text taken from the input.
  std::string verb(input.substr(0, input.size() % 17));
  // The verb is the input's first size % 17 bytes, so 0 to 16 bytes that may end mid-character.
  // Example: a 20-byte input gives a 3-byte verb; its length is odd, so the "sip" argument is also
  // set.
  auto frame = tc::CommandFrame::make("c-1", verb.size() % 2 ? std::optional<std::string>("sip") : std::nullopt,
                                      verb, v, v);
  std::string buffer;
  buffer.reserve(128);
  auto written = frame.serialize(buffer);
  // The value already wrote without error above, so the verb's UTF-8 validity alone must decide
  // whether serialize succeeds.
  if (written.has_value() != valid_utf8(verb)) fail("command writer disagrees with UTF-8 validity", input);
  if (written) {
    auto back = tc::parse_json(buffer);
    // The frame adds one level: a value at the nesting limit cannot be read back inside it.
    if (!back && back.error().starts_with("recursion limit exceeded")) return;
    // What was written must parse as an object whose verb equals the verb and whose args are the
    // same value.
    if (!back || !back->is_object() || (*back)["verb"] != verb || !same((*back)["args"], v))
      fail("command frame does not read back: " + buffer, input);
  } else if (!buffer.empty()) {
    // A failed write must leave the buffer empty, even though space was reserved.
    fail("failed command write left bytes in the buffer", input);
  }
}


// Spans over the arrays, exported through the header to both drivers.
const std::span<const char* const> corpus{corpus_entries};
const std::span<const char* const> tokens{token_entries};

std::uint64_t parsed_count() { return parsed_inputs; }
void abort_on_failure(bool on) { abort_on_failure_flag = on; }

}  // namespace frame_checks
