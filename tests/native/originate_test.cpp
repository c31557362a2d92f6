// originate: the request to its argument object, the command with its null
// target, and the reply read in the form of the request's destination.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavrin_control_client/verbs/originate.hpp>

#include "json_text.hpp"
#include "scripted_transport.hpp"

namespace tavrin_control_client {
namespace {

using tavrin_test::parse;
using tavrin_test::text_of;

// A request on channel "o1" dialling one SIP URI, with anchored media unless another plan is
// given, and default options.
OriginateRequest to_request(std::string uri, MediaPlan media = {MediaPlan::Anchored{}}) {
  return {"o1", {OriginateDestination::To{std::move(uri)}}, std::move(media), {}};
}

// The same request dialling an address of record; strategy and total timeout are sent only when
// given.
OriginateRequest aor_request(std::string aor, std::optional<DialStrategy> strategy = std::nullopt,
                             std::optional<std::uint64_t> total_timeout = std::nullopt) {
  return {"o1", {OriginateDestination::Aor{std::move(aor), strategy, total_timeout}}, {MediaPlan::Anchored{}}, {}};
}

// Only ASCII capitals are folded: "UAS" and "B2BUA" match, while a trailing space, the empty text
// and the prefixes "b2b" and "ua" all give nullopt.
TEST(RefresherParse, FoldsAsciiCapitals) {
  struct Case {
    const char* text;
    std::optional<Refresher> expected;
  };
  const std::vector<Case> cases{
      {"uac", Refresher::Uac}, {"UAS", Refresher::Uas}, {"B2BUA", Refresher::B2bua}, {"b2bua", Refresher::B2bua},
      {"", std::nullopt},      {"uac ", std::nullopt},  {"b2b", std::nullopt},       {"ua", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refresher_from_text(c.text), c.expected);
  }
}

TEST(OriginateArgs, ObjectsAsWritten) {
  // Takes the request by value so each case gets its own copy with the options replaced.
  auto with_options = [](OriginateRequest r, OriginateOptions o) {
    r.options = std::move(o);
    return r;
  };
  struct Case {
    const char* name;
    OriginateRequest request;
    const char* expected;
  };
  // Anchored media becomes "media":true, an Sdp or Body plan writes its texts instead, a Body
  // always with its content type, and empty texts are sent rather than dropped. A session timer
  // that is set appears even as {}, while empty headers and vars vanish. Of the two X-B headers
  // the later value, "3", wins, and keys come out sorted.
  const std::vector<Case> cases{
      {"to, anchored, no options", to_request("sip:b@x"), R"({"channel":"o1","media":true,"to":"sip:b@x"})"},
      {"empty texts are sent", {"", {OriginateDestination::To{""}}, {MediaPlan::Sdp{""}}, {}},
       R"({"channel":"","sdp":"","to":""})"},
      {"anchored with profile and ws_uri",
       to_request("sip:b@x", {MediaPlan::Anchored{"pr", "ws://m"}}),
       R"({"channel":"o1","media":true,"profile":"pr","to":"sip:b@x","ws_uri":"ws://m"})"},
      {"body always with content type",
       to_request("sip:b@x", {MediaPlan::Body{"v=0", "application/sdp"}}),
       R"({"body":"v=0","channel":"o1","content_type":"application/sdp","to":"sip:b@x"})"},
      {"aor with strategy and total timeout", aor_request("bob", DialStrategy::Sequential, 0),
       R"({"aor":"bob","channel":"o1","media":true,"strategy":"sequential","total_timeout":0})"},
      {"aor alone", aor_request("bob"), R"({"aor":"bob","channel":"o1","media":true})"},
      {"aor, 64-bit total timeout", aor_request("bob", DialStrategy::Parallel, 18446744073709551615u),
       R"({"aor":"bob","channel":"o1","media":true,"strategy":"parallel","total_timeout":18446744073709551615})"},
      {"session timer with nothing set", with_options(to_request("sip:b@x"), {.session_timer = SessionTimer{}}),
       R"({"channel":"o1","media":true,"session_timer":{},"to":"sip:b@x"})"},
      {"session timer with everything",
       with_options(to_request("sip:b@x"),
                    {.session_timer = SessionTimer{.expires = 1800, .min_se = 90, .refresher = Refresher::B2bua}}),
       R"({"channel":"o1","media":true,"session_timer":{"expires":1800,"min_se":90,"refresher":"b2bua"},)"
       R"("to":"sip:b@x"})"},
      {"empty headers and vars", with_options(to_request("sip:b@x"), {.headers = {}, .vars = {}}),
       R"({"channel":"o1","media":true,"to":"sip:b@x"})"},
      {"every option",
       with_options(to_request("sip:b@x"),
                    {.from = "sip:f@x",
                     .from_display = "F",
                     .to_display = "",
                     .next_hop = "sip:edge",
                     .p_asserted_identity = "sip:p@x",
                     .privacy = Privacy::Restricted,
                     .headers = {{"X-B", "1"}, {"X-A", "2"}, {"X-B", "3"}},
                     .timeout = std::numeric_limits<std::uint64_t>::max(),
                     .on_lost = "hangup",
                     .vars = {{"k", "v"}},
                     .session_timer = SessionTimer{.refresher = Refresher::Uac}}),
       R"({"channel":"o1","from":"sip:f@x","from_display":"F","headers":{"X-A":"2","X-B":"3"},"media":true,)"
       R"("next_hop":"sip:edge","on_lost":"hangup","p_asserted_identity":"sip:p@x","privacy":"restricted",)"
       R"("session_timer":{"refresher":"uac"},"timeout":18446744073709551615,"to":"sip:b@x","to_display":"",)"
       R"("vars":{"k":"v"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The strategy is written in lowercase, and the uint64 timeouts are written whole, up to
    // 18446744073709551615.
    EXPECT_EQ(text_of(originate_args(c.request)), c.expected);
  }
}

// The reply is read in the shape of the request, not of the reply: a To request yields call_id,
// channel and sip_call_id, an Aor request yields aor, branches, channel, group_id, strategy and
// total_timeout. Only channel falls back to the request's "o1" when missing or of the wrong type;
// every other missing or mistyped value becomes null, or an empty branch list, and the aor
// request's own strategy and timeout are not copied in.
TEST(OriginateResult, FormFollowsTheRequestAndAbsentValuesAreNull) {
  const auto to = to_request("sip:b@x");
  const auto aor = aor_request("bob", DialStrategy::Parallel, 30);
  struct Case {
    const char* name;
    const OriginateRequest* request;
    const char* result;
    const char* expected;
  };
  // In the full aor reply the non-object branch 1 is dropped, a branch's missing leg_sip_call_id
  // and target become empty texts, and its aor appears only when the reply had one. 4294967296
  // shows total_timeout is not cut to 32 bits, while -1 and 1.5 are rejected as not unsigned
  // integers.
  const std::vector<Case> cases{
      {"to, null result", &to, "null", R"({"call_id":null,"channel":"o1","sip_call_id":null})"},
      {"to, full", &to, R"({"channel":"o9","call_id":"c","sip_call_id":"s","state":"ringing"})",
       R"({"call_id":"c","channel":"o9","sip_call_id":"s"})"},
      {"to, wrong types", &to, R"({"channel":3,"call_id":4,"sip_call_id":null})",
       R"({"call_id":null,"channel":"o1","sip_call_id":null})"},
      {"to form even for an aor-shaped reply", &to, R"({"group_id":"g","aor":"bob","branches":[]})",
       R"({"call_id":null,"channel":"o1","sip_call_id":null})"},
      {"to, not an object", &to, R"(["o9"])", R"({"call_id":null,"channel":"o1","sip_call_id":null})"},
      {"aor, nothing filled from the request", &aor, "{}",
       R"({"aor":null,"branches":[],"channel":"o1","group_id":null,"strategy":null,"total_timeout":null})"},
      {"aor, full", &aor,
       R"({"channel":"o9","group_id":"g","aor":"bob","strategy":"parallel","total_timeout":4294967296,)"
       R"("branches":[{"leg_id":"L1","aor":"bob"},1,{"leg_id":"L2","leg_sip_call_id":"s","target":"t"}]})",
       R"({"aor":"bob","branches":[{"aor":"bob","leg_id":"L1","leg_sip_call_id":"","target":""},)"
       R"({"leg_id":"L2","leg_sip_call_id":"s","target":"t"}],"channel":"o9","group_id":"g","strategy":"parallel",)"
       R"("total_timeout":4294967296})"},
      {"aor, wrong types", &aor, R"({"total_timeout":-1,"strategy":1,"branches":{"leg_id":"L1"},"group_id":[]})",
       R"({"aor":null,"branches":[],"channel":"o1","group_id":null,"strategy":null,"total_timeout":null})"},
      {"aor, fractional total timeout", &aor, R"({"total_timeout":1.5})",
       R"({"aor":null,"branches":[],"channel":"o1","group_id":null,"strategy":null,"total_timeout":null})"},
      {"aor, 64-bit total timeout", &aor, R"({"total_timeout":18446744073709551615})",
       R"({"aor":null,"branches":[],"channel":"o1","group_id":null,"strategy":null,)"
       R"("total_timeout":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // from_result takes the request so the form can follow it, and to_value turns the result back
    // into JSON for comparison.
    EXPECT_EQ(text_of(OriginateResult::from_result(parse(c.result), *c.request).to_value()), c.expected);
  }
}

TEST(SendOriginate, OneCommandWithNullTarget) {
  // The scripted transport answers with this reply and records each command sent.
  auto transport = std::make_shared<tavrin_test::ScriptedTransport>(parse(R"({"call_id":"c","channel":"o1"})"));
  auto result = tavrin_test::run_async(send_originate(transport, to_request("sip:b@x")));
  ASSERT_TRUE(result.has_value());
  // sip_call_id is missing from the reply, so it comes back null.
  EXPECT_EQ(text_of(result->to_value()), R"({"call_id":"c","channel":"o1","sip_call_id":null})");
  auto sent = transport->sent();
  ASSERT_EQ(sent.size(), 1u);
  // The command goes to module "sip" with the text "null" as its target, and its arguments are
  // exactly originate_args of the request.
  EXPECT_EQ(sent[0].module, std::optional<std::string>("sip"));
  EXPECT_EQ(sent[0].verb, "originate");
  EXPECT_EQ(sent[0].target, "null");
  EXPECT_EQ(sent[0].args, R"({"channel":"o1","media":true,"to":"sip:b@x"})");
}

// A rejection, a timeout of 1500 ms and a closed connection each come back equal to the scripted
// error after exactly one command, so send_originate neither retries nor rewraps them.
TEST(SendOriginate, ErrorsPassThroughUnchanged) {
  const std::vector<ClientError> errors{
      ClientError::rejected(ControlErrorCode::OriginateDenied, "not allowed"),
      ClientError::timeout(Duration::from_millis(1500)),
      ClientError::closed(),
  };
  for (const auto& error : errors) {
    SCOPED_TRACE(error.message());
    // std::unexpected scripts a failing reply instead of a result.
    auto transport = std::make_shared<tavrin_test::ScriptedTransport>(std::unexpected(error));
    auto result = tavrin_test::run_async(send_originate(transport, aor_request("bob")));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), error);
    EXPECT_EQ(transport->sent().size(), 1u);
  }
}

}  // namespace
}  // namespace tavrin_control_client
