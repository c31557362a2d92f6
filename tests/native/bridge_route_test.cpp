// bridge, unbridge and route: argument objects, the bare-or-object route
// target, and the reply's result handed back as it came.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavrin_control_client/verbs/bridge_route.hpp>

#include "json_text.hpp"
#include "scripted_transport.hpp"

namespace tavrin_control_client {
namespace {

using tavrin_test::text_of;

// A target becomes its bare URI string only when no optional field is set and
// `reroute_after_progress` is false. Any set field, even an empty `next_hop` or a timeout of 0,
// turns it into an object whose keys appear in sorted order.
TEST(RouteTarget, BareTextOnlyWhenNothingButTheUri) {
  struct Case {
    const char* name;
    RouteTarget target;
    const char* expected;
  };
  // Among the headers, a repeated name keeps its last value: B = 1 and then B = 3 gives `"B":"3"`.
  // The largest timeout, 4294967295, prints in full.
  const std::vector<Case> cases{
      {"uri only", {.uri = "sip:a@x"}, R"("sip:a@x")"},
      {"empty uri", {.uri = ""}, R"("")"},
      {"reroute false, no headers", {.uri = "sip:a@x", .headers = {}, .reroute_after_progress = false},
       R"("sip:a@x")"},
      {"timeout 0", {.uri = "sip:a@x", .timeout = 0}, R"({"timeout":0,"uri":"sip:a@x"})"},
      {"reroute true", {.uri = "sip:a@x", .reroute_after_progress = true},
       R"({"reroute_after_progress":true,"uri":"sip:a@x"})"},
      {"next hop", {.uri = "sip:a@x", .next_hop = ""}, R"({"next_hop":"","uri":"sip:a@x"})"},
      {"headers, later pair wins", {.uri = "sip:a@x", .headers = {{"B", "1"}, {"A", "2"}, {"B", "3"}}},
       R"({"headers":{"A":"2","B":"3"},"uri":"sip:a@x"})"},
      {"everything",
       {.uri = "sip:a@x", .next_hop = "sip:edge", .headers = {{"X", "1"}}, .timeout = 4294967295u,
        .reroute_after_progress = true},
       R"({"headers":{"X":"1"},"next_hop":"sip:edge","reroute_after_progress":true,"timeout":4294967295,)"
       R"("uri":"sip:a@x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparison is on serialised text, so both key order and the exact form of each value are
    // checked.
    EXPECT_EQ(text_of(c.target.to_value()), c.expected);
  }
}

// Argument builders leave out `nullopt` fields but keep empty strings. `route` always writes
// `targets`, even when the list is empty.
TEST(BridgeRouteArgs, ObjectsAsWritten) {
  struct Case {
    const char* name;
    std::function<Value()> build;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"bridge", [] { return bridge_args("c2", std::nullopt); }, R"({"with":"c2"})"},
      {"bridge hold", [] { return bridge_args("c2", OnPeerHangup::Hold); }, R"({"on_peer_hangup":"hold","with":"c2"})"},
      {"bridge hangup", [] { return bridge_args("c2", OnPeerHangup::Hangup); },
       R"({"on_peer_hangup":"hangup","with":"c2"})"},
      {"unbridge", [] { return unbridge_args(std::nullopt); }, "{}"},
      {"unbridge empty reason", [] { return unbridge_args(""); }, R"({"reason":""})"},
      {"route nothing", [] { return route_args({}, std::nullopt, {}); }, R"({"targets":[]})"},
      {"route keeps target order",
       [] {
         // Targets keep their given order b, c, a. Only c becomes an object, because only it sets
         // a timeout.
         return route_args({{.uri = "sip:b@x"}, {.uri = "sip:c@x", .timeout = 5}, {.uri = "sip:a@x"}}, "parallel",
                           {{"X-Route", "1"}});
       },
       R"({"headers":{"X-Route":"1"},"strategy":"parallel","targets":["sip:b@x",{"timeout":5,"uri":"sip:c@x"},)"
       R"("sip:a@x"]})"},
      {"route empty strategy", [] { return route_args({{.uri = "sip:a@x"}}, "", {}); },
       R"({"strategy":"","targets":["sip:a@x"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(c.build()), c.expected);
  }
}

TEST(BridgeRouteVerbs, VerbsOnTheWireAndTheReplyResult) {
  using tavrin_test::awaitable;
  using tavrin_test::outcome;
  using Handle = std::shared_ptr<CallHandle>;
  // A single reply text serves all three verbs, each of which should hand the result back as it
  // came.
  const char* result = R"({"channel":"c1","state":"bridging","with":"c2"})";
  // Each case pairs an operation on the handle with the verb name and exact argument text it
  // should send.
  const std::vector<tavrin_test::OperationCase> cases{
      {"bridge",
       [](Handle h) -> awaitable<std::string> { co_return outcome(co_await bridge(h, "c2", OnPeerHangup::Hold)); },
       "bridge", R"({"on_peer_hangup":"hold","with":"c2"})", result},
      {"unbridge", [](Handle h) -> awaitable<std::string> { co_return outcome(co_await unbridge(h, std::nullopt)); },
       "unbridge", "{}", result},
      {"route",
       [](Handle h) -> awaitable<std::string> {
         co_return outcome(co_await route(h, {{.uri = "sip:a@x"}}, "sequential", {}));
       },
       "route", R"({"strategy":"sequential","targets":["sip:a@x"]})", result},
  };
  tavrin_test::check_operations(cases, tavrin_test::parse(result));
}

TEST(BridgeRouteVerbs, NullResultComesBackAsNull) {
  // The scripted reply is a JSON null. `unbridge` must return it as a successful null value rather
  // than an error or an empty result.
  auto transport = std::make_shared<tavrin_test::ScriptedTransport>(Value(nullptr));
  auto got = tavrin_test::run_async(unbridge(tavrin_test::call_over(transport), "done"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->is_null());
}

}  // namespace
}  // namespace tavrin_control_client
