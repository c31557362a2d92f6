/*
 * Checks how the control client's result types decode from JSON and, for snapshots and dial
 * branches, encode back again. Every test feeds JSON texts through read. read picks the type's
 * decoder and turns the outcome into one comparable string: either the shown form of the value or
 * "error: " followed by the decoder's message. Each type is tried both as an object and as a
 * positional array, with exact error texts for wrong types, missing fields and wrong lengths.
 */
#include <string>

#include <gtest/gtest.h>

#include "json_text.hpp"

#include <tavrin_control_client/results.hpp>

namespace tavrin_control_client {
namespace {

using tavrin_test::parse;
using tavrin_test::text_of;

// Joins the three fields with spaces, e.g. app "a", protocol 1 and subprotocol "s" show as "a 1
// s".
std::string show(const HelloResult& h) {
  return h.app + " " + std::to_string(h.protocol) + " " + h.subprotocol;
}
// A snapshot is shown by encoding it back, so these cases test decoding and encoding together. A
// failed to_value becomes a marker text, so it shows up as a mismatch.
std::string show(const ChannelSnapshot& s) {
  auto v = s.to_value();
  return v ? text_of(*v) : "to_value failed";
}
// out starts as "[", so a comma goes in only once out is longer than one character, which means
// before every snapshot but the first.
std::string show(const ResyncResult& r) {
  std::string out = "[";
  for (const auto& s : r.channels) out += (out.size() > 1 ? "," : "") + show(s);
  return out + "]";
}
std::string show(const DialBranchPayload& b) {
  auto v = b.to_value();
  return v ? text_of(*v) : "to_value failed";
}

// The if constexpr branch is chosen at compile time, so only the decoder each R has is
// instantiated: deserialize for DialBranchPayload, from_value for the others.
template <class R>
std::string read(std::string_view text) {
  Value v = parse(text);
  std::expected<R, std::string> r;
  if constexpr (std::is_same_v<R, DialBranchPayload>)
    r = R::deserialize(v);
  else
    r = R::from_value(v);
  return r ? show(*r) : "error: " + r.error();
}

// The input JSON text and the expected shown value or exact error text.
struct Case {
  std::string_view input;
  std::string_view expected;
};

// protocol must be an integer that fits in u32. A float (even 1.0, and 1e0, which is also reported
// as `1.0`), -1, 4294967296 (2^32), a string and null are all rejected. The array form needs
// exactly three elements: too few reports the count expected, too many reports "fewer elements".
// Unknown object keys such as server are ignored.
TEST(HelloResult, Reads) {
  const Case cases[] = {
      {R"({"app":"a","protocol":1,"subprotocol":"tavrin-control.v1","server":"x"})", "a 1 tavrin-control.v1"},
      {R"(["a", 0, "tavrin-control.v1"])", "a 0 tavrin-control.v1"},

      {R"({"app":"a","protocol":1.0,"subprotocol":"s"})", "error: invalid type: floating point `1.0`, expected u32"},
      {R"({"app":"a","protocol":-1,"subprotocol":"s"})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"app":"a","protocol":4294967296,"subprotocol":"s"})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"app":"a","protocol":"1","subprotocol":"s"})", "error: invalid type: string \"1\", expected u32"},
      {R"({"app":"a","protocol":null,"subprotocol":"s"})", "error: invalid type: null, expected u32"},
      {R"({"app":"a","protocol":1e0,"subprotocol":"s"})", "error: invalid type: floating point `1.0`, expected u32"},
      {R"({"app":"a","protocol":1})", "error: missing field `subprotocol`"},
      {R"({"app":"a","protocol":1,"subprotocol":null})", "error: invalid type: null, expected a string"},
      {R"(null)", "error: invalid type: null, expected struct HelloResult"},
      {R"("hello")", "error: invalid type: string \"hello\", expected struct HelloResult"},
      {R"(["a", 1])", "error: invalid length 2, expected struct HelloResult with 3 elements"},
      {R"(["a", 1, "s", "extra"])", "error: invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(read<HelloResult>(c.input), c.expected) << c.input;
  // The empty texts and the largest protocol number.
  auto h = HelloResult::from_value(parse(R"({"app":"","protocol":4294967295,"subprotocol":""})"));
  ASSERT_TRUE(h.has_value());
  // 4294967295 is 2^32 - 1, the largest u32 and one below the value rejected above.
  EXPECT_EQ(*h, (HelloResult{"", 4294967295u, ""}));
}

// Missing fields other than channel default to empty strings and an empty vars map, and unknown
// keys such as other are ignored. Written back, keys and vars entries come out sorted, so b,a
// becomes a,b. The array form takes channel, call_id, sip_call_id, state and vars in that order,
// so ["x"] sets only channel. A present field must have the right type: null is not read as
// absent.
TEST(ChannelSnapshot, ReadsAndWritesBack) {
  const Case cases[] = {
      {R"({"channel":"x"})", R"({"call_id":"","channel":"x","sip_call_id":"","state":"","vars":{}})"},
      {R"({"vars":{"b":"2","a":"1"},"state":"up","channel":"x","call_id":"k","sip_call_id":"s","other":1})",
       R"({"call_id":"k","channel":"x","sip_call_id":"s","state":"up","vars":{"a":"1","b":"2"}})"},
      {R"({"channel":"x","vars":{}})", R"({"call_id":"","channel":"x","sip_call_id":"","state":"","vars":{}})"},
      {R"(["x"])", R"({"call_id":"","channel":"x","sip_call_id":"","state":"","vars":{}})"},
      {R"(["x","k","s","up",{"v":"w"}])", R"({"call_id":"k","channel":"x","sip_call_id":"s","state":"up","vars":{"v":"w"}})"},

      {R"({"channel":"x","vars":{"k":1}})", "error: invalid type: integer `1`, expected a string"},
      {R"({"channel":"x","vars":{"a":"1","k":null}})", "error: invalid type: null, expected a string"},
      {R"({"channel":"x","vars":null})", "error: invalid type: null, expected a map"},
      {R"({"channel":"x","vars":["a"]})", "error: invalid type: sequence, expected a map"},
      {R"({"channel":"x","call_id":null})", "error: invalid type: null, expected a string"},
      {R"({"call_id":"k"})", "error: missing field `channel`"},
      {R"([])", "error: invalid length 0, expected struct ChannelSnapshot with 5 elements"},
      {R"(["x",null])", "error: invalid type: null, expected a string"},
      {R"(["x","","","",{},0])", "error: invalid length 6, expected fewer elements in array"},
      {R"(7)", "error: invalid type: integer `7`, expected struct ChannelSnapshot"},
  };
  for (const auto& c : cases) EXPECT_EQ(read<ChannelSnapshot>(c.input), c.expected) << c.input;
}

// A missing channels key gives an empty list. One bad snapshot fails the whole result with that
// snapshot's error instead of being skipped; e.g. the second of three, which lacks channel. The
// array form wraps the list in one outer array, so [[],[]] is a length error, and the inner
// snapshots may mix object and array forms.
TEST(ResyncResult, ReadsAllOrNothing) {
  const Case cases[] = {
      {R"({})", "[]"},
      {R"({"channels":[]})", "[]"},
      {R"([])", "[]"},
      {R"({"channels":[{"channel":"x"}]})", R"([{"call_id":"","channel":"x","sip_call_id":"","state":"","vars":{}}])"},
      {R"([[{"channel":"b"},["a"]]])",
       R"([{"call_id":"","channel":"b","sip_call_id":"","state":"","vars":{}},)"
       R"({"call_id":"","channel":"a","sip_call_id":"","state":"","vars":{}}])"},

      {R"({"channels":null})", "error: invalid type: null, expected a sequence"},
      {R"({"channels":{"channel":"x"}})", "error: invalid type: map, expected a sequence"},
      {R"({"channels":[{"channel":"a"},{"state":"up"},{"channel":"c"}]})", "error: missing field `channel`"},
      {R"({"channels":[{"channel":"a"},{"channel":"b","vars":{"k":1}}]})",
       "error: invalid type: integer `1`, expected a string"},
      {R"([[],[]])", "error: invalid length 2, expected fewer elements in array"},
      {R"(null)", "error: invalid type: null, expected struct ResyncResult"},
  };
  for (const auto& c : cases) EXPECT_EQ(read<ResyncResult>(c.input), c.expected) << c.input;
}

// aor is optional: null or missing leaves it out of the written object, while "" is kept. leg_id
// is required, and the other strings default to empty. The array form allows at most four
// elements, in the order leg_id, leg_sip_call_id, target, aor. An unknown key such as status is
// dropped.
TEST(DialBranchPayload, ReadsAndWritesBack) {
  const Case cases[] = {
      {R"({"leg_id":"L1","aor":null})", R"({"leg_id":"L1","leg_sip_call_id":"","target":""})"},
      {R"({"leg_id":"L1","leg_sip_call_id":"s","target":"sip:b@h","aor":"sip:b@reg","status":180})",
       R"({"aor":"sip:b@reg","leg_id":"L1","leg_sip_call_id":"s","target":"sip:b@h"})"},
      {R"({"leg_id":"L1","aor":""})", R"({"aor":"","leg_id":"L1","leg_sip_call_id":"","target":""})"},
      {R"(["L1"])", R"({"leg_id":"L1","leg_sip_call_id":"","target":""})"},
      {R"(["L1","s","t",null])", R"({"leg_id":"L1","leg_sip_call_id":"s","target":"t"})"},
      {R"(["L1","s","t"])", R"({"leg_id":"L1","leg_sip_call_id":"s","target":"t"})"},
      {R"(["L1","s","t","sip:a@r"])", R"({"aor":"sip:a@r","leg_id":"L1","leg_sip_call_id":"s","target":"t"})"},

      {R"({"leg_id":"L1","target":null})", "error: invalid type: null, expected a string"},
      {R"({"leg_id":"L1","aor":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"target":"t"})", "error: missing field `leg_id`"},
      {R"([])", "error: invalid length 0, expected struct DialBranchPayload with 4 elements"},
      {R"(["L1","s","t",null,null])", "error: invalid length 5, expected fewer elements in array"},
      {R"(false)", "error: invalid type: boolean `false`, expected struct DialBranchPayload"},
  };
  for (const auto& c : cases) EXPECT_EQ(read<DialBranchPayload>(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace tavrin_control_client
