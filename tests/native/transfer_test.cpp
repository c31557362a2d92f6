// The transfer verbs: their argument objects, their verbs on the wire, and
// what their operations make of the reply.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavrin_control_client/verbs/transfer.hpp>

#include "json_text.hpp"
#include "scripted_transport.hpp"

namespace tavrin_control_client {
namespace {

using tavrin_test::text_of;

LegIdentity full_identity() {
  LegIdentity id;
  id.next_hop = "sip:edge";
  id.from = "sip:f@x";
  id.from_display = "";
  id.p_asserted_identity = "sip:pai@x";
  id.number_policy = "np";
  id.format = "e164";
  id.privacy = Privacy::Restricted;
  id.headers = {{"X-B", "1"}, {"X-A", "2"}, {"X-B", "3"}};
  return id;
}

// Optionals left empty are omitted, while empty strings and zeros are still written. A uri target
// becomes a plain string, and an aor target becomes {"aor":...}. The mode text is sent as written.
// Restricted privacy with no headers writes no "headers" key. Header names are compared byte by
// byte, so "x-a" and "X-A" are both kept.
TEST(TransferArgs, ObjectsAsWritten) {
  LegIdentity only_from;
  only_from.from = "sip:f@x";
  LegIdentity restricted_no_headers;
  restricted_no_headers.privacy = Privacy::Restricted;
  LegIdentity case_differs;
  case_differs.headers = {{"x-a", "1"}, {"X-A", "2"}};
  LegIdentity allowed;
  allowed.privacy = Privacy::Allowed;

  struct Case {
    const char* name;
    std::function<Value()> build;
    const char* expected;
  };
  // The numeric limits 4294967295 and 65535 are written out in full, not wrapped or clipped.
  const std::vector<Case> cases{
      {"refer", [] { return refer_args("sip:bob@x"); }, R"({"to":"sip:bob@x"})"},
      {"refer empty", [] { return refer_args(""); }, R"({"to":""})"},
      {"accept nothing", [] { return accept_refer_args(std::nullopt, std::nullopt, std::nullopt, {}); }, "{}"},
      {"accept uri target",
       [] { return accept_refer_args(TargetSpec::uri("sip:a@x"), std::nullopt, std::nullopt, {}); },
       R"({"target":"sip:a@x"})"},
      {"accept aor target", [] { return accept_refer_args(TargetSpec::aor("bob"), std::nullopt, std::nullopt, {}); },
       R"({"target":{"aor":"bob"}})"},
      {"accept empty target", [] { return accept_refer_args(TargetSpec::uri(""), std::nullopt, std::nullopt, {}); },
       R"({"target":""})"},
      {"accept mode and from",
       [&] { return accept_refer_args(std::nullopt, "transparent", std::nullopt, only_from); },
       R"({"from":"sip:f@x","mode":"transparent"})"},
      {"accept mode sent as written",
       [] { return accept_refer_args(std::nullopt, "Controller", std::nullopt, {}); }, R"({"mode":"Controller"})"},
      {"accept everything",
       [] { return accept_refer_args(TargetSpec::uri("sip:a@x"), "terminate", "pr", full_identity()); },
       R"({"format":"e164","from":"sip:f@x","from_display":"","headers":{"X-A":"2","X-B":"3"},"mode":"terminate",)"
       R"("next_hop":"sip:edge","number_policy":"np","p_asserted_identity":"sip:pai@x","privacy":"restricted",)"
       R"("profile":"pr","target":"sip:a@x"})"},
      {"restricted, empty header list",
       [&] { return accept_refer_args(std::nullopt, std::nullopt, std::nullopt, restricted_no_headers); },
       R"({"privacy":"restricted"})"},
      {"allowed", [&] { return accept_refer_args(std::nullopt, std::nullopt, std::nullopt, allowed); },
       R"({"privacy":"allowed"})"},
      {"header names compared by bytes",
       [&] { return accept_refer_args(std::nullopt, std::nullopt, std::nullopt, case_differs); },
       R"({"headers":{"X-A":"2","x-a":"1"}})"},
      {"controller", [] { return controller_args(std::nullopt); }, R"({"mode":"controller"})"},
      {"controller timeout 0", [] { return controller_args(0); }, R"({"mode":"controller","timeout":0})"},
      {"controller timeout max", [] { return controller_args(4294967295u); },
       R"({"mode":"controller","timeout":4294967295})"},
      {"code without reason", [] { return code_reason_args(603, std::nullopt); }, R"({"code":603})"},
      {"code with empty reason", [] { return code_reason_args(200, ""); }, R"({"code":200,"reason":""})"},
      {"code range ends", [] { return code_reason_args(65535, "x"); }, R"({"code":65535,"reason":"x"})"},
      {"code 0", [] { return code_reason_args(0, std::nullopt); }, R"({"code":0})"},
      {"replace aor alone",
       [] { return replace_peer_args(TargetSpec::aor("bob"), std::nullopt, std::nullopt, std::nullopt, {}); },
       R"({"target":{"aor":"bob"}})"},
      {"replace a-leg false",
       [] { return replace_peer_args(TargetSpec::uri("sip:c@x"), false, std::nullopt, std::nullopt, {}); },
       R"({"replace_a_leg":false,"target":"sip:c@x"})"},
      {"replace everything",
       [&] { return replace_peer_args(TargetSpec::uri("sip:c@x"), true, "pr", 0, only_from); },
       R"({"from":"sip:f@x","profile":"pr","replace_a_leg":true,"target":"sip:c@x","timeout":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `build` is called inside the loop, so the lambdas capturing local identities by reference
    // run while those locals still exist.
    EXPECT_EQ(text_of(c.build()), c.expected);
  }
}

// Both `number_policy` and `format` are written when both are set; `write_into` adds its keys into
// the object it is given.
TEST(TransferArgs, NumberPolicyAndFormatBothSent) {
  LegIdentity id;
  id.number_policy = "national-out";
  id.format = "plain";
  Value args = Value::object();
  id.write_into(args);
  EXPECT_EQ(text_of(args), R"({"format":"plain","number_policy":"national-out"})");
}

// Each operation must send its verb with exactly these args. replace_peer returns the reply result
// unchanged; the others report "ok" and discard the result.
TEST(TransferVerbs, VerbsOnTheWireAndTheirOutcomes) {
  using tavrin_test::awaitable;
  using tavrin_test::outcome;
  using Handle = std::shared_ptr<CallHandle>;
  const std::vector<tavrin_test::OperationCase> cases{
      {"refer", [](Handle h) -> awaitable<std::string> { co_return outcome(co_await refer(h, "sip:b@x")); }, "refer",
       R"({"to":"sip:b@x"})", "ok"},
      {"accept_refer",
       [](Handle h) -> awaitable<std::string> {
         co_return outcome(co_await accept_refer(h, TargetSpec::aor("bob"), "transparent", std::nullopt, {}));
       },
       "accept_refer", R"({"mode":"transparent","target":{"aor":"bob"}})", "ok"},
      {"accept_refer controller",
       [](Handle h) -> awaitable<std::string> { co_return outcome(co_await accept_refer_controller(h, 30)); },
       "accept_refer", R"({"mode":"controller","timeout":30})", "ok"},
      {"reject_refer",
       [](Handle h) -> awaitable<std::string> { co_return outcome(co_await reject_refer(h, 603, "Decline")); },
       "reject_refer", R"({"code":603,"reason":"Decline"})", "ok"},
      {"complete_refer",
       [](Handle h) -> awaitable<std::string> { co_return outcome(co_await complete_refer(h, 200, std::nullopt)); },
       "complete_refer", R"({"code":200})", "ok"},
      // The only transfer verb with a result: handed back as it came.
      {"replace_peer",
       [](Handle h) -> awaitable<std::string> {
         co_return outcome(co_await replace_peer(h, TargetSpec::uri("sip:c@x"), std::nullopt, std::nullopt,
                                                 std::nullopt, {}));
       },
       "replace_peer", R"({"target":"sip:c@x"})", R"({"channel":"c1","replacement":"c7","target":"sip:c@x"})"},
  };
  // Every case gets this one reply result, which is why replace_peer's expected outcome is exactly
  // this text.
  tavrin_test::check_operations(cases,
                                tavrin_test::parse(R"({"channel":"c1","replacement":"c7","target":"sip:c@x"})"));
}

}  // namespace
}  // namespace tavrin_control_client
