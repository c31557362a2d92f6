// The recording verbs: direction and channels parsing, argument objects, and
// the record_start result with its fallbacks.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavrin_control_client/verbs/recording.hpp>

#include "json_text.hpp"
#include "scripted_transport.hpp"

namespace tavrin_control_client {
namespace {

using tavrin_test::text_of;

// The parsers accept only a whole word, matched without regard to ASCII case, so "EGRESS", "Both"
// and "MONO" parse. A prefix ("in", "mon"), a trailing space, an empty text, a digit or an
// unrelated word ("caller") gives nullopt.
TEST(RecordParse, FoldsAsciiCapitalsAndRejectsPrefixes) {
  struct DirectionCase {
    const char* text;
    std::optional<RecordDirection> expected;
  };
  const std::vector<DirectionCase> directions{
      {"ingress", RecordDirection::Ingress}, {"EGRESS", RecordDirection::Egress}, {"Both", RecordDirection::Both},
      {"in", std::nullopt},                  {"ingress ", std::nullopt},          {"", std::nullopt},
      {"caller", std::nullopt},
  };
  for (const auto& c : directions) {
    // SCOPED_TRACE labels any failure with the case's text, because one test runs every case in a
    // loop.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(record_direction_from_text(c.text), c.expected);
  }
  struct ChannelsCase {
    const char* text;
    std::optional<RecordChannels> expected;
  };
  const std::vector<ChannelsCase> channels{
      {"mono", RecordChannels::Mono}, {"Stereo", RecordChannels::Stereo}, {"MONO", RecordChannels::Mono},
      {"mon", std::nullopt},          {"2", std::nullopt},                {"", std::nullopt},
  };
  for (const auto& c : channels) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(record_channels_from_text(c.text), c.expected);
  }
}

// Each argument object holds only the options that were set. silence_ms 0 still appears because it
// was set, and the expected texts list keys alphabetically. For record_stop, no id gives an empty
// object, while an empty id still writes "recording_id":"".
TEST(RecordArgs, ObjectsAsWritten) {
  struct Case {
    const char* name;
    Value args;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"no options", record_start_args({}), "{}"},
      {"every option",
       record_start_args({.direction = RecordDirection::Egress,
                          .channels = RecordChannels::Stereo,
                          .max_duration_ms = 60000,
                          .silence_ms = 0,
                          .path = "/var/rec/a.wav"}),
       R"({"channels":"stereo","direction":"egress","max_duration_ms":60000,"path":"/var/rec/a.wav","silence_ms":0})"},
      {"mono as text", record_start_args({.channels = RecordChannels::Mono}), R"({"channels":"mono"})"},
      {"stop every recording", record_stop_args(std::nullopt), "{}"},
      {"stop empty id", record_stop_args(""), R"({"recording_id":""})"},
      {"stop one", record_stop_args("r1"), R"({"recording_id":"r1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(c.args), c.expected);
  }
}

// from_result reads channel and recording_id field by field, with its own fallback for each. A
// non-string channel becomes the given default "c1", and a non-string recording_id becomes null. A
// result that is not an object (null, an array, a string) gets both fallbacks. Extra keys such as
// path are dropped, and empty strings are kept as given.
TEST(RecordingStarted, ReadWithFallbacks) {
  struct Case {
    const char* result;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"null", R"({"channel":"c1","recording_id":null})"},
      {R"({"channel":"c9","recording_id":"r1","path":"/x"})", R"({"channel":"c9","recording_id":"r1"})"},
      {R"({"channel":5,"recording_id":7})", R"({"channel":"c1","recording_id":null})"},
      {R"({"channel":null,"recording_id":"r2"})", R"({"channel":"c1","recording_id":"r2"})"},
      {R"({"channel":"","recording_id":""})", R"({"channel":"","recording_id":""})"},
      {R"(["c9","r1"])", R"({"channel":"c1","recording_id":null})"},
      {R"("c9")", R"({"channel":"c1","recording_id":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(text_of(RecordingStarted::from_result(tavrin_test::parse(c.result), "c1").to_value()), c.expected);
  }
}

// Each case pairs a verb body with the verb name and argument object expected on the wire and the
// expected outcome text. The scripted result carries no channel key, so the "c1" in record_start's
// outcome comes from the channel fallback.
TEST(RecordingVerbs, VerbsOnTheWireAndOutcomes) {
  using tavrin_test::awaitable;
  using tavrin_test::outcome;
  using Handle = std::shared_ptr<CallHandle>;
  const std::vector<tavrin_test::OperationCase> cases{
      {"record_start",
       [](Handle h) -> awaitable<std::string> {
         auto started = co_await record_start(h, {.path = "/r.wav"});
         // An error becomes text, so the case still compares a single string.
         if (!started) co_return "error: " + started.error().message();
         co_return text_of(started->to_value());
       },
       "record_start", R"({"path":"/r.wav"})", R"({"channel":"c1","recording_id":"rec-1"})"},
      {"record_stop",
       [](Handle h) -> awaitable<std::string> { co_return outcome(co_await record_stop(h, "rec-1")); },
       "record_stop", R"({"recording_id":"rec-1"})", "ok"},
  };
  // Both verbs are answered with the same scripted result.
  tavrin_test::check_operations(cases, tavrin_test::parse(R"({"recording_id":"rec-1"})"));
}

// With a null result, the channel falls back to the channel of the call the verb ran on ("chan-7",
// given to call_over), not to a fixed text, and the recording id stays absent.
TEST(RecordingVerbs, NullResultFallsBackToTheCallsChannel) {
  auto transport = std::make_shared<tavrin_test::ScriptedTransport>(Value(nullptr));
  auto started = tavrin_test::run_async(record_start(tavrin_test::call_over(transport, "chan-7"), {}));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(*started, (RecordingStarted{"chan-7", std::nullopt}));
}

}  // namespace
}  // namespace tavrin_control_client
