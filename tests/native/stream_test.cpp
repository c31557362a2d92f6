// The stream verbs: mode and direction parsing, and their argument objects.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavrin_control_client/verbs/stream.hpp>

#include "json_text.hpp"
#include "scripted_transport.hpp"

namespace tavrin_control_client {
namespace {

using tavrin_test::text_of;

// Matching folds only ASCII capitals and trims nothing: surrounding spaces, a trailing newline, or
// a shorter or longer word gives nullopt. A non-ASCII two-byte letter in place of the E is not
// folded either. The literal is split after \x89 because a hex escape would otherwise also consume
// the following E.
TEST(StreamParse, FoldsAsciiCapitalsOnlyAndTrimsNothing) {
  struct ModeCase {
    const char* text;
    std::optional<StreamMode> expected;
  };
  const std::vector<ModeCase> modes{
      {"tee", StreamMode::Tee},       {"TEE", StreamMode::Tee},   {"bRiDgE", StreamMode::Bridge},
      {"tee ", std::nullopt},         {" tee", std::nullopt},     {"", std::nullopt},
      {"te", std::nullopt},           {"teee", std::nullopt},     {"T\xc3\x89" "E", std::nullopt},
      {"bridge\n", std::nullopt},
  };
  for (const auto& c : modes) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stream_mode_from_text(c.text), c.expected);
  }
  struct DirectionCase {
    const char* text;
    std::optional<StreamDirection> expected;
  };
  // Directions follow the same rule: the case is folded, but a prefix ("calle") or an extended
  // word ("callers") does not match.
  const std::vector<DirectionCase> directions{
      {"both", StreamDirection::Both},     {"CALLER", StreamDirection::Caller}, {"Callee", StreamDirection::Callee},
      {"calle", std::nullopt},             {"callers", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& c : directions) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stream_direction_from_text(c.text), c.expected);
  }
}

// `text_of` writes keys in sorted order. Optionals left empty are omitted, while an empty string
// or a zero is still written. Mono becomes 1 and Stereo becomes 2 in "channels".
TEST(StreamArgs, ObjectsAsWritten) {
  struct Case {
    const char* name;
    Value args;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"tee, address only",
       stream_start_args("ws://h/{channel}", StreamMode::Tee, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
       R"({"mode":"tee","ws_uri":"ws://h/{channel}"})"},
      {"bridge with profile",
       stream_start_args("ws://h", StreamMode::Bridge, std::nullopt, std::nullopt, std::nullopt, "pcm16"),
       R"({"mode":"bridge","profile":"pcm16","ws_uri":"ws://h"})"},
      {"tee shaped", stream_start_args("ws://h", StreamMode::Tee, StreamDirection::Callee, StreamChannels::Stereo,
                                       16000, std::nullopt),
       R"({"channels":2,"direction":"callee","mode":"tee","sample_rate":16000,"ws_uri":"ws://h"})"},
      {"mono is 1", stream_start_args("", StreamMode::Tee, StreamDirection::Both, StreamChannels::Mono, 0, ""),
       R"({"channels":1,"direction":"both","mode":"tee","profile":"","sample_rate":0,"ws_uri":""})"},
      {"stop tee", stream_stop_args(StreamMode::Tee), R"({"mode":"tee"})"},
      {"stop bridge", stream_stop_args(StreamMode::Bridge), R"({"mode":"bridge"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(c.args), c.expected);
  }
}

// Each case is checked for the verb it sends, its args text and its outcome. The scripted reply
// result {"stream":"s1"} is discarded, so both operations report just "ok".
TEST(StreamVerbs, VerbsOnTheWireAndResultsDiscarded) {
  using tavrin_test::awaitable;
  using tavrin_test::outcome;
  using Handle = std::shared_ptr<CallHandle>;
  const std::vector<tavrin_test::OperationCase> cases{
      {"stream_start",
       [](Handle h) -> awaitable<std::string> {
         co_return outcome(co_await stream_start(h, "ws://h", StreamMode::Tee, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt));
       },
       "stream_start", R"({"mode":"tee","ws_uri":"ws://h"})", "ok"},
      {"stream_stop",
       [](Handle h) -> awaitable<std::string> { co_return outcome(co_await stream_stop(h, StreamMode::Bridge)); },
       "stream_stop", R"({"mode":"bridge"})", "ok"},
  };
  // Every case receives the same scripted reply result.
  tavrin_test::check_operations(cases, tavrin_test::parse(R"({"stream":"s1"})"));
}

}  // namespace
}  // namespace tavrin_control_client
