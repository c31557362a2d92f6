// The media verbs: play sources (base64 of inline data included), options,
// dtmf, and the verbs without arguments.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavrin_control_client/verbs/media.hpp>

#include "json_text.hpp"
#include "scripted_transport.hpp"

namespace tavrin_control_client {
namespace {

using tavrin_test::text_of;

// Copies each character of text into one byte, so bytes("fo") is {'f', 'o'}.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Standard base64 turns each 3 bytes into 4 characters; a final single byte gives 2 characters and
// "==", a final pair gives 3 characters and "=". So "foob" is "Zm9v" for "foo" then "Yg==" for
// "b", and no bytes at all give an empty string.
TEST(PlayArgs, InlineDataIsStandardPaddedBase64) {
  struct Case {
    std::vector<std::uint8_t> data;
    const char* encoded;
  };
  const std::vector<Case> cases{
      {{}, ""},
      {bytes("f"), "Zg=="},
      {bytes("fo"), "Zm8="},
      {bytes("foo"), "Zm9v"},
      {bytes("foob"), "Zm9vYg=="},
      {bytes("fooba"), "Zm9vYmE="},
      {bytes("foobar"), "Zm9vYmFy"},
      // High bytes, and the two symbols of the standard alphabet.
      {{0xfb, 0xff, 0xbf}, "+/+/"},
      {{0x00}, "AA=="},
      {{0xff, 0xff}, "//8="},
      {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87}, "ABCDEFGH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    // With default options play_args writes only the source key, so the whole object is the
    // encoded text inside {"blob":"..."}.
    EXPECT_EQ(text_of(play_args({PlaySource::Blob{c.data}}, {})), std::string(R"({"blob":")") + c.encoded + R"("})");
  }
  // 4 x ceil(n / 3) characters, no line breaks, for a longer blob too.
  const std::vector<std::uint8_t> long_blob(1000, 0x5a);
  const auto encoded = play_args({PlaySource::Blob{long_blob}}, {})["blob"].get<std::string>();
  // 1000 bytes make ceil(1000 / 3) = 334 groups, hence 4 x 334 = 1336 characters; the last group
  // holds one byte and so ends in "==".
  EXPECT_EQ(encoded.size(), 4u * 334u);
  // A line break would mean the encoder wraps its output, which it must not do even for long data.
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
}

// Each option is written only when set, so explicit zeros such as "repeat":0 and "gain_decibels":0
// and an empty to_tag still appear. Repeat forever is the text "inf", the largest uint64 db_id and
// smallest int32 gain are written exactly, and keys come out in sorted order, as the every-option
// text shows.
TEST(PlayArgs, SourcesAndOptions) {
  struct Case {
    const char* name;
    PlaySource source;
    PlayOptions options;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"file alone", {PlaySource::File{"hello.wav"}}, {}, R"({"file":"hello.wav"})"},
      {"empty file", {PlaySource::File{""}}, {}, R"({"file":""})"},
      {"db id", {PlaySource::DbId{std::numeric_limits<std::uint64_t>::max()}}, {},
       R"({"db_id":18446744073709551615})"},
      {"tone", {PlaySource::Tone{"ring_us"}}, {}, R"({"tone":"ring_us"})"},
      {"url", {PlaySource::Url{"https://m/x.wav"}}, {}, R"({"url":"https://m/x.wav"})"},
      {"repeat 0", {PlaySource::File{"a"}}, {.repeat = PlayRepeat::count(0)}, R"({"file":"a","repeat":0})"},
      {"repeat forever", {PlaySource::File{"a"}}, {.repeat = PlayRepeat::forever()}, R"({"file":"a","repeat":"inf"})"},
      {"gain negative", {PlaySource::File{"a"}}, {.gain_decibels = -6}, R"({"file":"a","gain_decibels":-6})"},
      {"gain 0 is set", {PlaySource::File{"a"}}, {.gain_decibels = 0}, R"({"file":"a","gain_decibels":0})"},
      {"gain range", {PlaySource::File{"a"}}, {.gain_decibels = std::numeric_limits<std::int32_t>::min()},
       R"({"file":"a","gain_decibels":-2147483648})"},
      {"every option",
       {PlaySource::Tone{"beep"}},
       {.repeat = PlayRepeat::count(3), .start_ms = 0, .duration_ms = 2000, .gain_decibels = 4, .to_tag = ""},
       R"({"duration_ms":2000,"gain_decibels":4,"repeat":3,"start_ms":0,"to_tag":"","tone":"beep"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(play_args(c.source, c.options)), c.expected);
  }
}

// Digits pass through as given, even when empty, and the int64 volume keeps its sign across its
// whole range.
TEST(DtmfArgs, DigitsAsGivenAndSignedVolume) {
  struct Case {
    const char* name;
    std::string digits;
    DtmfOptions options;
    const char* expected;
  };
  const std::vector<Case> cases{
      {"empty digits", "", {}, R"({"digits":""})"},
      {"every option", "12#*", {.duration_ms = 100, .volume_dbm0 = -10, .pause_ms = 0, .to_tag = "t"},
       R"({"digits":"12#*","duration_ms":100,"pause_ms":0,"to_tag":"t","volume_dbm0":-10})"},
      {"volume range", "1", {.volume_dbm0 = std::numeric_limits<std::int64_t>::min()},
       R"({"digits":"1","volume_dbm0":-9223372036854775808})"},
      {"positive volume", "1", {.volume_dbm0 = 3}, R"({"digits":"1","volume_dbm0":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(dtmf_args(c.digits, c.options)), c.expected);
  }
}

TEST(MediaVerbs, VerbsOnTheWireAndResultsDiscarded) {
  using tavrin_test::awaitable;
  using tavrin_test::outcome;
  using Handle = std::shared_ptr<CallHandle>;
  // Each case names a coroutine calling one verb on the handle, then the verb and argument text
  // expected on the wire and the outcome text expected from it; play_file goes out as the play
  // verb with a file source.
  const std::vector<tavrin_test::OperationCase> cases{
      {"play",
       [](Handle h) -> awaitable<std::string> {
         // The single byte 0x01 encodes as "AQ==", and repeat forever is written as "inf".
         co_return outcome(co_await play(h, {PlaySource::Blob{{0x01}}}, {.repeat = PlayRepeat::forever()}));
       },
       "play", R"({"blob":"AQ==","repeat":"inf"})", "ok"},
      {"play_file", [](Handle h) -> awaitable<std::string> { co_return outcome(co_await play_file(h, "a.wav")); },
       "play", R"({"file":"a.wav"})", "ok"},
      {"stop", [](Handle h) -> awaitable<std::string> { co_return outcome(co_await stop(h)); }, "stop", "{}", "ok"},
      {"dtmf", [](Handle h) -> awaitable<std::string> { co_return outcome(co_await dtmf(h, "5", {})); }, "dtmf",
       R"({"digits":"5"})", "ok"},
      {"hold", [](Handle h) -> awaitable<std::string> { co_return outcome(co_await hold(h)); }, "hold", "{}", "ok"},
      {"unhold", [](Handle h) -> awaitable<std::string> { co_return outcome(co_await unhold(h)); }, "unhold", "{}",
       "ok"},
  };
  // A result object (say, the server's own description of the playback)
  // changes nothing.
  tavrin_test::check_operations(cases, tavrin_test::parse(R"({"playback":"p1","state":"playing"})"));
}

}  // namespace
}  // namespace tavrin_control_client
