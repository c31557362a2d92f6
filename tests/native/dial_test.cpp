// dial: strategy parsing, targets and options to the argument object, the
// branch list reader and the lenient reading of the reply.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavrin_control_client/verbs/dial.hpp>

#include "json_text.hpp"
#include "scripted_transport.hpp"

namespace tavrin_control_client {
namespace {

using tavrin_test::parse;
using tavrin_test::text_of;

// The cases show how dial_strategy_from_text matches: ASCII capitals fold to lower case, but
// surrounding spaces are not trimmed, so " parallel" and "parallel " fail. Prefixes ("par"), other
// words ("serial") and the empty text all give nullopt rather than a default strategy.
TEST(DialStrategyParse, FoldsAsciiCapitalsAndTrimsNothing) {
  struct Case {
    const char* text;
    std::optional<DialStrategy> expected;
  };
  const std::vector<Case> cases{
      {"parallel", DialStrategy::Parallel},   {"Parallel", DialStrategy::Parallel},
      {"SEQUENTIAL", DialStrategy::Sequential}, {"", std::nullopt},
      {" parallel", std::nullopt},            {"parallel ", std::nullopt},
      {"serial", std::nullopt},               {"par", std::nullopt},
  };
  // SCOPED_TRACE tags each failure with the input text, so one failing case in the loop can be
  // told apart from the rest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dial_strategy_from_text(c.text), c.expected);
  }
}

// A URI target with nothing else set serializes as a bare JSON string. Setting any other field
// turns it into an object whose keys come out in sorted order. An empty header list counts as
// unset. When a header is named twice, only its last value is kept ("X-A":"2"). An AOR target is
// always an object.
TEST(DialTarget, BareUriOnlyWhenNothingElseIsSet) {
  // Takes the target by value, applies the setter to that copy and returns it, so a modified
  // target can be built inline inside the const case list.
  auto with = [](DialTarget t, auto set) {
    set(t);
    return t;
  };
  struct Case {
    const char* name;
    DialTarget target;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"uri only", DialTarget::by_uri("sip:a@x"), R"("sip:a@x")"},
      {"empty header list", with(DialTarget::by_uri("sip:a@x"), [](DialTarget& t) { t.headers = {}; }),
       R"("sip:a@x")"},
      {"to", with(DialTarget::by_uri("sip:a@x"), [](DialTarget& t) { t.to = "sip:t@x"; }),
       R"({"to":"sip:t@x","uri":"sip:a@x"})"},
      {"next hop", DialTarget::by_uri("sip:a@x", "sip:edge"), R"({"next_hop":"sip:edge","uri":"sip:a@x"})"},
      {"own identity field", with(DialTarget::by_uri("sip:a@x"), [](DialTarget& t) { t.from = "sip:f@x"; }),
       R"({"from":"sip:f@x","uri":"sip:a@x"})"},
      {"header named twice",
       with(DialTarget::by_uri("sip:a@x"), [](DialTarget& t) { t.headers = {{"X-A", "1"}, {"X-A", "2"}}; }),
       R"({"headers":{"X-A":"2"},"uri":"sip:a@x"})"},
      {"aor only", DialTarget::by_aor("bob"), R"({"aor":"bob"})"},
      {"aor with everything",
       with(DialTarget::by_aor("bob"),
            [](DialTarget& t) {
              // Every optional field is set on an AOR target; the expected text still lists the
              // keys alphabetically, whatever order they are assigned in.
              t.to = "sip:bob@x";
              t.headers = {{"X-B", "1"}};
              t.from = "sip:f@x";
              t.from_display = "F";
              t.p_asserted_identity = "sip:p@x";
              t.privacy = Privacy::Allowed;
            }),
       R"({"aor":"bob","from":"sip:f@x","from_display":"F","headers":{"X-B":"1"},"p_asserted_identity":"sip:p@x",)"
       R"("privacy":"allowed","to":"sip:bob@x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(c.target.to_value()), c.expected);
  }
}

// Unset options are left out of the argument object, but "targets" is always written, even when
// empty. "ringback" appears only when bridge is given a Ringback. An empty from_display is still
// written as "", so a set-but-empty field differs from an unset one. Header keys are sorted (X-A
// before X-B), and 4294967295, the largest uint32, passes through unchanged.
TEST(DialArgs, OptionsAsWritten) {
  struct Case {
    const char* name;
    std::vector<DialTarget> targets;
    DialOptions options;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"no options", {DialTarget::by_uri("sip:a@x")}, {}, R"({"targets":["sip:a@x"]})"},
      {"no targets", {}, {}, R"({"targets":[]})"},
      {"targets in order", {DialTarget::by_uri("sip:b@x"), DialTarget::by_aor("a"), DialTarget::by_uri("sip:a@x")},
       {}, R"({"targets":["sip:b@x",{"aor":"a"},"sip:a@x"]})"},
      {"connect", {}, {.on_answer = OnAnswer::connect()}, R"({"on_answer":"connect","targets":[]})"},
      {"bridge without ringback", {}, {.on_answer = OnAnswer::bridge()}, R"({"on_answer":"bridge","targets":[]})"},
      {"bridge, ringback off", {}, {.on_answer = OnAnswer::bridge(Ringback::enabled(false))},
       R"({"on_answer":"bridge","ringback":false,"targets":[]})"},
      {"bridge, ringback tone", {}, {.on_answer = OnAnswer::bridge(Ringback::tone("ringback_eu"))},
       R"({"on_answer":"bridge","ringback":"ringback_eu","targets":[]})"},
      {"empty header list", {}, {.headers = {}}, R"({"targets":[]})"},
      {"every option",
       {DialTarget::by_uri("sip:a@x")},
       {.strategy = DialStrategy::Sequential,
        .timeout = 30,
        .headers = {{"X-B", "1"}, {"X-A", "2"}},
        .profile = "pr",
        .from = "sip:f@x",
        .from_display = "",
        .p_asserted_identity = "sip:p@x",
        .privacy = Privacy::Restricted,
        .on_answer = OnAnswer::bridge(Ringback::enabled(true))},
       R"({"from":"sip:f@x","from_display":"","headers":{"X-A":"2","X-B":"1"},"on_answer":"bridge",)"
       R"("p_asserted_identity":"sip:p@x","privacy":"restricted","profile":"pr","ringback":true,)"
       R"("strategy":"sequential","targets":["sip:a@x"],"timeout":30})"},
      {"parallel, timeout range", {}, {.strategy = DialStrategy::Parallel, .timeout = 4294967295u},
       R"({"strategy":"parallel","targets":[],"timeout":4294967295})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(dial_args(c.targets, c.options)), c.expected);
  }
}

// Items are kept only when they read fully. Objects need a text leg_id. Arrays must hold exactly
// three texts (leg_id, leg_sip_call_id, target). So 5, null, the object with no leg_id, leg_id 7
// and the five-element array are all dropped. L3 is dropped for its null target. For L4 the
// unknown "extra" key is ignored and its aor is kept.
TEST(ParseBranches, KeepsTheItemsThatReadInOrder) {
  const auto items = parse(
      R"([{"leg_id":"L1"},5,{"target":"sip:x"},["L2","s2","sip:t"],{"leg_id":"L3","target":null},)"
      R"({"leg_id":"L4","aor":"bob","extra":1},null,{"leg_id":7},["L5","s","t","a","too many"]])");
  // parse_branches takes the array itself, so the parsed value is viewed as its array_t without a
  // copy.
  const auto branches = parse_branches(items.get_ref<const Value::array_t&>());
  ASSERT_EQ(branches.size(), 3u);
  EXPECT_EQ(branches[0], (DialBranchPayload{"L1", "", "", std::nullopt}));
  EXPECT_EQ(branches[1], (DialBranchPayload{"L2", "s2", "sip:t", std::nullopt}));
  EXPECT_EQ(branches[2], (DialBranchPayload{"L4", "", "", "bob"}));
  EXPECT_TRUE(parse_branches({}).empty());
}

// Four keys are always shown: channel, strategy, targets and timeout. Five more appear only when
// on_answer is a text: branches, group_id, on_answer, ringback and total_timeout. Fields of the
// wrong type or out of range become null. targets accepts up to 18446744073709551615 but not -1 or
// 3.5. timeout accepts up to 4294967295 but not 4294967296 or 1.0. A non-text channel falls back
// to the "c1" passed in.
TEST(DialReply, ReadLenientlyAndShownWithFourOrNineKeys) {
  struct Case {
    const char* result;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"null", R"({"channel":"c1","strategy":null,"targets":null,"timeout":null})"},
      {"[1,2]", R"({"channel":"c1","strategy":null,"targets":null,"timeout":null})"},
      {R"({"channel":"c9","targets":3})", R"({"channel":"c9","strategy":null,"targets":3,"timeout":null})"},
      {R"({"channel":7,"targets":-1,"strategy":5,"timeout":4294967296})",
       R"({"channel":"c1","strategy":null,"targets":null,"timeout":null})"},
      {R"({"targets":3.5,"timeout":4294967295,"strategy":"parallel"})",
       R"({"channel":"c1","strategy":"parallel","targets":null,"timeout":4294967295})"},
      {R"({"targets":18446744073709551615,"timeout":1.0})",
       R"({"channel":"c1","strategy":null,"targets":18446744073709551615,"timeout":null})"},
      // Without a text "on_answer" the bridge fields are not shown.
      {R"({"on_answer":5,"group_id":"g","ringback":true})",
       R"({"channel":"c1","strategy":null,"targets":null,"timeout":null})"},
      {R"({"on_answer":"bridge"})",
       R"({"branches":[],"channel":"c1","group_id":null,"on_answer":"bridge","ringback":null,"strategy":null,)"
       R"("targets":null,"timeout":null,"total_timeout":null})"},
      {R"({"on_answer":"bridge","group_id":"g","total_timeout":4294967295,"ringback":"ringback_eu",)"
       R"("branches":[{"leg_id":"L1","aor":null},3,{"leg_id":"L2","aor":"bob"}]})",
       R"({"branches":[{"leg_id":"L1","leg_sip_call_id":"","target":""},)"
       R"({"aor":"bob","leg_id":"L2","leg_sip_call_id":"","target":""}],"channel":"c1","group_id":"g",)"
       R"("on_answer":"bridge","ringback":"ringback_eu","strategy":null,"targets":null,"timeout":null,)"
       R"("total_timeout":4294967295})"},
      {R"({"on_answer":"connect","ringback":1,"total_timeout":4294967296,"group_id":4,"branches":{"leg_id":"L1"}})",
       R"({"branches":[],"channel":"c1","group_id":null,"on_answer":"connect","ringback":null,"strategy":null,)"
       R"("targets":null,"timeout":null,"total_timeout":null})"},
      {R"({"on_answer":"bridge","ringback":false})",
       R"({"branches":[],"channel":"c1","group_id":null,"on_answer":"bridge","ringback":false,"strategy":null,)"
       R"("targets":null,"timeout":null,"total_timeout":null})"},
  };
  // In the connect case, a numeric ringback, a total_timeout one past uint32, a numeric group_id
  // and branches given as an object all read as null or []. In the bridge case, the 3 among the
  // branches is dropped, and L1's null aor leaves it with no aor key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    // Each case makes a round trip: parse the result text, read it with "c1" as the fallback
    // channel, turn the reply back into a value, then into text.
    EXPECT_EQ(text_of(dial_reply_to_value(DialReply::from_result(parse(c.result), "c1"))), c.expected);
  }
}

// total_timeout 7 is read here even though no on_answer is given. Reading the field does not
// depend on on_answer; only showing it in dial_reply_to_value does.
TEST(DialReply, SignedIntegersBuiltInCodeReadLikeParsedOnes) {
  // Values built in code hold small integers signed; only negative ones are
  // refused.
  const Value result = {{"targets", 2}, {"timeout", std::int64_t{-5}}, {"total_timeout", 7}};
  const auto reply = DialReply::from_result(result, "c1");
  EXPECT_EQ(reply.targets, std::optional<std::uint64_t>(2));
  EXPECT_EQ(reply.timeout, std::nullopt);
  EXPECT_EQ(reply.total_timeout, std::optional<std::uint32_t>(7));
}

// Folds success and failure into a single string: an error becomes "error: " plus its message, and
// a reply becomes its value text. That lets the operation case compare one expected outcome either
// way.
tavrin_test::awaitable<std::string> dial_outcome(tavrin_test::awaitable<Result<DialReply>> op) {
  auto reply = co_await std::move(op);
  if (!reply) co_return "error: " + reply.error().message();
  co_return text_of(dial_reply_to_value(*reply));
}

// Each case gives a name, the operation to run on the call handle, the verb and argument text
// expected on the wire, and the expected outcome text.
TEST(DialVerb, SendsOnceAndReadsTheReplyForTheCall) {
  const std::vector<tavrin_test::OperationCase> cases{
      {"dial",
       [](std::shared_ptr<CallHandle> h) {
         return dial_outcome(dial(std::move(h), {DialTarget::by_uri("sip:a@x")}, {.timeout = 30}));
       },
       "dial", R"({"targets":["sip:a@x"],"timeout":30})",
       R"({"channel":"c1","strategy":"parallel","targets":1,"timeout":30})"},
  };
  // The result given here is what the dial is answered with. Its strategy, targets and timeout
  // appear in the expected outcome, next to channel c1.
  tavrin_test::check_operations(cases, parse(R"({"strategy":"parallel","targets":1,"timeout":30})"));
}

}  // namespace
}  // namespace tavrin_control_client
