// The verbs of one call as they reach its transport: module, verb, target and
// the exact argument text, and what each operation makes of the reply.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavrin_control_client/call_handle.hpp>
#include <tavrin_control_client/verbs/call_control_args.hpp>

#include "json_text.hpp"
#include "run_async.hpp"

namespace tavrin_control_client {
namespace {

using namespace std::chrono_literals;
using tavrin_test::parse;
using tavrin_test::run_async;
using tavrin_test::text_of;

// One command as the transport received it, with target and args already turned into JSON text.
struct SentCommand {
  std::optional<std::string> module;
  std::string verb;
  std::string target;
  std::string args;
};

// Records every command as written and answers each with the scripted outcome.
class RecordingTransport : public Transport {
 public:
  awaitable<Result<Value>> command(std::optional<std::string> module, std::string verb, Value target,
                                   Value args) override {
    // Converting to text when the command is sent lets tests compare exact strings, including key
    // order and escapes.
    sent.push_back(SentCommand{std::move(module), std::move(verb), text_of(target), text_of(args)});
    co_return reply;
  }

  std::vector<SentCommand> sent;
  // By default every command succeeds with a JSON null result.
  Result<Value> reply = Value(nullptr);
};

struct CallVerbs : ::testing::Test {
  std::shared_ptr<CallHandle> make_call() {
    auto [tx, rx] = make_unbounded_queue<SipEvent>();
    // Channel `"c1"` is why every expected target reads `{"channel":"c1"}`.
    return std::make_shared<CallHandle>("c1", std::nullopt, std::nullopt, std::nullopt, nullptr, transport,
                                        std::move(rx), false);
  }

  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  // Members initialise in declaration order, so `transport` exists before `make_call` copies it
  // into the handle. Declaring `call` first would read `transport` before it is constructed.
  std::shared_ptr<CallHandle> call = make_call();
};

using Op = std::function<awaitable<Result<void>>(std::shared_ptr<CallHandle>)>;
using S = std::optional<std::string>;
// An absent optional text, as opposed to an empty string, which the builders keep.
const S none = std::nullopt;

struct VoidCase {
  const char* what;
  Op op;
  S module;
  const char* verb;
  const char* args;
};

// The function-local static is built once on first use and shared by both tests that loop over it.
const std::vector<VoidCase>& void_cases() {
  using C = CallHandle;
  // The cases pair absent (`none`) with empty (`""`) inputs: absent leaves the key out, while
  // empty writes it. `set_var` is the only case sent with no module; all the others go under
  // `"sip"`.
  static const std::vector<VoidCase> cases{
      {"answer", [](auto h) { return C::answer(h); }, "sip", "answer", "{}"},
      {"answer_with code only", [](auto h) { return C::answer_with(h, 486, none, none, none); }, "sip", "answer",
       R"({"code":486})"},
      {"answer_with everything", [](auto h) { return C::answer_with(h, 200, "OK", "v=0\r\n", "application/sdp"); },
       "sip", "answer", R"({"body":"v=0\r\n","code":200,"content_type":"application/sdp","reason":"OK"})"},
      {"answer_with content type without body", [](auto h) { return C::answer_with(h, 0, none, none, "text/plain"); },
       "sip", "answer", R"({"code":0,"content_type":"text/plain"})"},
      {"answer_with empty texts", [](auto h) { return C::answer_with(h, 65535, "", "", ""); }, "sip", "answer",
       R"({"body":"","code":65535,"content_type":"","reason":""})"},
      {"answer_anchored bare", [](auto h) { return C::answer_anchored(h, none, none); }, "sip", "answer",
       R"({"anchor":true})"},
      {"answer_anchored profile", [](auto h) { return C::answer_anchored(h, "media-a", none); }, "sip", "answer",
       R"({"anchor":true,"profile":"media-a"})"},
      {"answer_anchored both", [](auto h) { return C::answer_anchored(h, "p", "ws://h/{call_id}?u={from_user}"); },
       "sip", "answer", R"({"anchor":true,"profile":"p","ws_uri":"ws://h/{call_id}?u={from_user}"})"},
      {"ring", [](auto h) { return C::ring(h, none); }, "sip", "ring", "{}"},
      {"ring empty reason", [](auto h) { return C::ring(h, ""); }, "sip", "ring", R"({"reason":""})"},
      {"progress", [](auto h) { return C::progress(h); }, "sip", "progress", "{}"},
      {"reject code 0", [](auto h) { return C::reject(h, 0, none); }, "sip", "reject", R"({"code":0})"},
      {"reject code 65535 with reason", [](auto h) { return C::reject(h, 65535, "Busy Here"); }, "sip", "reject",
       R"({"code":65535,"reason":"Busy Here"})"},
      {"hangup", [](auto h) { return C::hangup(h, none); }, "sip", "hangup", "{}"},
      {"hangup empty reason", [](auto h) { return C::hangup(h, ""); }, "sip", "hangup", R"({"reason":""})"},
      {"hangup reason kept as given", [](auto h) { return C::hangup(h, " Normal \xc3\xa9"); }, "sip", "hangup",
       "{\"reason\":\" Normal \xc3\xa9\"}"},
      {"drop bare", [](auto h) { return C::drop_call(h, none, false); }, "sip", "drop", "{}"},
      {"drop reason without ban", [](auto h) { return C::drop_call(h, "spam", false); }, "sip", "drop",
       R"({"reason":"spam"})"},
      {"drop ban without reason", [](auto h) { return C::drop_call(h, none, true); }, "sip", "drop",
       R"({"ban":true})"},
      {"drop reason and ban", [](auto h) { return C::drop_call(h, "scanner", true); }, "sip", "drop",
       R"({"ban":true,"reason":"scanner"})"},
      {"cancel_dial", [](auto h) { return C::cancel_dial(h, none); }, "sip", "cancel_dial", "{}"},
      {"cancel_dial reason", [](auto h) { return C::cancel_dial(h, "caller gave up"); }, "sip", "cancel_dial",
       R"({"reason":"caller gave up"})"},
      {"set_header", [](auto h) { return C::set_header(h, "X-Case", ""); }, "sip", "set_header",
       R"({"name":"X-Case","value":""})"},
      {"remove_header empty name", [](auto h) { return C::remove_header(h, ""); }, "sip", "remove_header",
       R"({"name":""})"},
      {"set_var has no module", [](auto h) { return C::set_var(h, "lang", "de"); }, std::nullopt, "set_var",
       R"({"key":"lang","value":"de"})"},
  };
  return cases;
}

TEST_F(CallVerbs, EachVerbSendsOneCommandWithItsExactArguments) {
  for (const auto& c : void_cases()) {
    SCOPED_TRACE(c.what);
    transport->sent.clear();
    // Whatever the result holds, it is discarded.
    transport->reply = parse(R"({"value":"ignored","extra":[1]})");
    auto outcome = run_async(c.op(call), 5s);
    EXPECT_TRUE(outcome.has_value());
    ASSERT_EQ(transport->sent.size(), 1u);
    const auto& sent = transport->sent[0];
    EXPECT_EQ(sent.module, c.module);
    EXPECT_EQ(sent.verb, c.verb);
    // The target is taken from the handle's channel, never from the arguments.
    EXPECT_EQ(sent.target, R"({"channel":"c1"})");
    EXPECT_EQ(sent.args, c.args);
  }
}

TEST_F(CallVerbs, ErrorsComeBackUnchanged) {
  // These are three distinct error kinds. Each one must come back equal to what the transport
  // returned, not wrapped or replaced.
  const ClientError errors[] = {
      ClientError::rejected(ControlErrorCode::InvalidState, "call is not answered"),
      ClientError::timeout(Duration::from_millis(2500)),
      ClientError::closed(),
  };
  for (const auto& error : errors) {
    transport->reply = std::unexpected(error);
    for (const auto& c : void_cases()) {
      SCOPED_TRACE(std::string(c.what) + ": " + error.message());
      auto outcome = run_async(c.op(call), 5s);
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), error);
    }
    // Besides the void verbs, the text-returning reads and the raw command must also pass the
    // error through.
    auto header = run_async(CallHandle::get_header(call, "X-A"), 5s);
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error(), error);
    auto var = run_async(CallHandle::get_var(call, "k"), 5s);
    ASSERT_FALSE(var.has_value());
    EXPECT_EQ(var.error(), error);
    auto raw = run_async(CallHandle::command(call, "play", nullptr), 5s);
    ASSERT_FALSE(raw.has_value());
    EXPECT_EQ(raw.error(), error);
  }
}

TEST_F(CallVerbs, TextResultsOfGetHeaderAndGetVar) {
  struct Case {
    const char* result;
    S expected;
  };
  // Only an object whose `"value"` member is a string yields text; extra keys are ignored. A
  // non-string value, a differently cased key, a nested object or a non-object reply gives
  // `nullopt`, and still counts as success.
  const Case cases[] = {
      {R"({"value":"abc"})", "abc"},
      {R"({"value":""})", ""},
      {R"({"value":"x","other":1})", "x"},
      {R"({"value":5})", none},
      {R"({"value":null})", none},
      {R"({"value":true})", none},
      {R"({"value":["abc"]})", none},
      {R"({"value":{"value":"abc"}})", none},
      {R"({"Value":"abc"})", none},
      {R"({})", none},
      {R"(null)", none},
      {R"(["value","abc"])", none},
      {R"("abc")", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    transport->sent.clear();
    transport->reply = parse(c.result);

    auto header = run_async(CallHandle::get_header(call, "X-Trace-Id"), 5s);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(*header, c.expected);
    auto var = run_async(CallHandle::get_var(call, "lang"), 5s);
    ASSERT_TRUE(var.has_value());
    EXPECT_EQ(*var, c.expected);

    // Each case sends two commands. `get_header` goes under `"sip"` with a `name` argument, and
    // `get_var` has no module and a `key` argument.
    ASSERT_EQ(transport->sent.size(), 2u);
    EXPECT_EQ(transport->sent[0].module, "sip");
    EXPECT_EQ(transport->sent[0].verb, "get_header");
    EXPECT_EQ(transport->sent[0].target, R"({"channel":"c1"})");
    EXPECT_EQ(transport->sent[0].args, R"({"name":"X-Trace-Id"})");
    EXPECT_EQ(transport->sent[1].module, std::nullopt);
    EXPECT_EQ(transport->sent[1].verb, "get_var");
    EXPECT_EQ(transport->sent[1].target, R"({"channel":"c1"})");
    EXPECT_EQ(transport->sent[1].args, R"({"key":"lang"})");
  }
}

TEST_F(CallVerbs, RawCommandSendsTheCallersVerbAndArgumentsAsGiven) {
  struct Case {
    const char* verb;
    const char* args;  // JSON text
    const char* result;
  };
  const Case cases[] = {
      // A table verb sent raw without arguments goes out with null, not {}.
      {"answer", "null", "null"},
      {"", R"({"z":1,"a":[true,null]})", R"({"b":[1,2],"a":"x"})"},
      {"not_a_verb", "[1,2]", R"("text")"},
      {"play", "{}", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    transport->sent.clear();
    transport->reply = parse(c.result);
    auto outcome = run_async(CallHandle::command(call, c.verb, parse(c.args)), 5s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, parse(c.result));
    ASSERT_EQ(transport->sent.size(), 1u);
    EXPECT_EQ(transport->sent[0].module, "sip");
    EXPECT_EQ(transport->sent[0].verb, c.verb);
    EXPECT_EQ(transport->sent[0].target, R"({"channel":"c1"})");
    // Both sides pass through `parse` and `text_of`, so the check does not depend on how the
    // literal was spaced.
    EXPECT_EQ(transport->sent[0].args, text_of(parse(c.args)));
  }
}

TEST_F(CallVerbs, NothingIsSentUntilTheOperationRuns) {
  {
    // An operation that is created and then destroyed without being awaited sends nothing.
    auto never_run = CallHandle::drop_call(call, "x", true);
    auto never_run_either = CallHandle::set_var(call, "k", "v");
  }
  EXPECT_TRUE(transport->sent.empty());
  // Three answers are three commands: nothing remembers that the call was answered.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(run_async(CallHandle::answer(call), 5s).has_value());
  // Each call of `answer` sends its own command; the handle keeps no answered state to suppress
  // repeats.
  EXPECT_EQ(transport->sent.size(), 3u);
}

// Calls the argument builders directly: absent options disappear, while an empty reason stays as
// `""`.
TEST(CallControlArgs, BuildersLeaveOutWhatIsNotGiven) {
  EXPECT_EQ(text_of(answer_with_args(302, std::nullopt, "b", std::nullopt)), R"({"body":"b","code":302})");
  EXPECT_EQ(text_of(drop_args(std::nullopt, false)), "{}");
  EXPECT_EQ(text_of(drop_args("", false)), R"({"reason":""})");
  EXPECT_EQ(text_of(reason_args(std::nullopt)), "{}");
  EXPECT_EQ(text_of(reason_args("busy")), R"({"reason":"busy"})");
}

}  // namespace
}  // namespace tavrin_control_client
